/*
 * Checks how one incoming frame, given as an opcode and its payload bytes, is turned into the
 * action the client takes. Each table row pairs such a frame with the action it must give, and a
 * single test body runs once per row. The rows expect opcode 3 to echo its payload as a pong,
 * opcode 2 to give an error text, and opcode 1 to depend on the JSON "evt" value. Every other
 * opcode in the table must give the default action, whatever its payload says.
 */
#include <string>

#include <gtest/gtest.h>

#include "discord/FrameAction.h"
#include "testsupport/FakeDiscordPeer.h"

namespace lumivane {
namespace {

using Kind = FrameAction::Kind;

// The name becomes the last part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores, or GoogleTest refuses to register the tests.
struct Row {
  const char* name;
  std::uint32_t opcode;
  // A std::string because payloads may hold NUL bytes: "\0\xff\xfe" needs its explicit length 3,
  // since a plain C string would end before its first byte.
  std::string payload;
  // An empty {} stands for a frame that is ignored.
  FrameAction expected;
};
// Test names show the row, not its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class FrameActionTable : public ::testing::TestWithParam<Row> {};

TEST_P(FrameActionTable, InterpretsAsExpected) {
  const Row& row = GetParam();
  EXPECT_EQ(FrameAction::interpret(row.opcode, row.payload), row.expected);
}

// Used with opcodes 0, 4, 5 and 0xFFFFFFFF as well as 1: as the same bytes give ready under opcode
// 1, only the opcode can be why the others are ignored.
const std::string kReady = test::FakeDiscordPeer::readyPayload();

// In the close rows a text message wins over the code, and "?" stands in when no code can be read.
// 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameActionTable,
    ::testing::Values(
        Row{"PingEchoesPayload", 3, R"({"x":1})", {Kind::pong, R"({"x":1})"}},
        Row{"PingEchoesEmpty", 3, "", {Kind::pong, ""}},
        Row{"PingEchoesBytesThatAreNotText",
            3,
            std::string("\0\xff\xfe", 3),
            {Kind::pong, std::string("\0\xff\xfe", 3)}},
        Row{"CloseWithMessage",
            2,
            R"({"code":4000,"message":"Invalid Client ID"})",
            {Kind::error, "Invalid Client ID"}},
        Row{"CloseWithCodeOnly", 2, R"({"code":4000})", {Kind::error, "Connection closed (code 4000)"}},
        Row{"CloseWithIntegralDoubleCode", 2, R"({"code":4000.0})", {Kind::error, "Connection closed (code 4000)"}},
        Row{"CloseWithMessageAndACodeBeyond64Bits",
            2,
            R"({"code":100000000000000000000,"message":"Invalid Client ID"})",
            {Kind::error, "Invalid Client ID"}},
        // Read past 64 bits as a double, such a code must still show the digits that came.
        Row{"CloseWithOnlyACodeBeyond64BitsShowsItsDigits",
            2,
            R"({"code":100000000000000000000})",
            {Kind::error, "Connection closed (code 100000000000000000000)"}},
        Row{"CloseWithNegativeCode", 2, R"({"code":-1})", {Kind::error, "Connection closed (code -1)"}},
        // An integer code is shown exactly, also one a double would round.
        Row{"CloseWithCodeBeyondDoublePrecision",
            2,
            R"({"code":-9007199254740993})",
            {Kind::error, "Connection closed (code -9007199254740993)"}},
        Row{"CloseMessageNotText", 2, R"({"code":1,"message":5})", {Kind::error, "Connection closed (code 1)"}},
        Row{"CloseEmptyObject", 2, "{}", {Kind::error, "Connection closed (code ?)"}},
        Row{"CloseNotJson", 2, "bye", {Kind::error, "Connection closed (code ?)"}},
        Row{"CloseArray", 2, "[4000]", {Kind::error, "Connection closed (code ?)"}},
        Row{"CloseEmpty", 2, "", {Kind::error, "Connection closed (code ?)"}},
        Row{"Ready", 1, kReady, {Kind::ready, ""}}, Row{"ReadyIsCaseSensitive", 1, R"({"evt":"ready"})", {}},
        Row{"ReadyIsTheWholeEventName", 1, R"({"evt":"READY_LATER"})", {}},
        Row{"ErrorWithMessage",
            1,
            R"({"evt":"ERROR","data":{"code":4000,"message":"Bad thing"}})",
            {Kind::error, "Bad thing"}},
        Row{"ErrorWithoutData", 1, R"({"evt":"ERROR"})", {Kind::error, "Discord reported an error"}},
        Row{"ErrorDataWithoutMessage",
            1,
            R"({"evt":"ERROR","data":{"code":1}})",
            {Kind::error, "Discord reported an error"}},
        Row{"ErrorDataNotObject", 1, R"({"evt":"ERROR","data":"oops"})", {Kind::error, "Discord reported an error"}},
        Row{"CommandReplyIgnored", 1, R"({"cmd":"SET_ACTIVITY","data":null,"evt":null,"nonce":"A"})", {}},
        Row{"OtherEventIgnored", 1, R"({"evt":"ACTIVITY_JOIN"})", {}},
        Row{"EventNotTextIgnored", 1, R"({"evt":7})", {}}, Row{"NonObjectJsonIgnored", 1, R"(["READY"])", {}},
        Row{"JsonTextIgnored", 1, R"("READY")", {}}, Row{"InvalidUtf8Ignored", 1, "{\"evt\":\"READY\xff\"}", {}},
        Row{"EmptyFrameIgnored", 1, "", {}}, Row{"HandshakeOpcodeIgnored", 0, kReady, {}},
        Row{"PongOpcodeIgnored", 4, kReady, {}}, Row{"OpcodeFiveIgnored", 5, kReady, {}},
        Row{"OpcodeMaxIgnored", 0xFFFFFFFFU, kReady, {}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumivane
