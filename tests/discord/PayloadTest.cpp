/*
 * Compares the exact JSON text that encode gives for presences, handshakes and activity commands,
 * so key order and left-out keys matter as much as values. It also checks the form of the nonces
 * and that encoding can fail.
 */
#include <regex>

#include <gtest/gtest.h>

#include "discord/Payload.h"

namespace lumivane {
namespace {

TEST(Payload, AbsentFieldsAreLeftOutAndPresentEmptyOnesWritten) {
  EXPECT_EQ(encode(RichPresence{}), "{}");
  RichPresence p;
  // Zero, empty text and empty objects are set values, unlike absent ones, so each must appear in
  // the output.
  p.type = 0;
  p.name = "";
  p.timestamps = Timestamps{};
  p.assets = Assets{};
  p.buttons = std::vector<PresenceButton>{};
  EXPECT_EQ(encode(p), R"({"type":0,"name":"","timestamps":{},"assets":{},"buttons":[]})");
}

TEST(Payload, FullActivityKeepsTableOrder) {
  // The absent third asset leaves no key between large_text and small_text, and the quotes inside
  // small_text come out escaped.
  RichPresence p{2,
                 "Opus 4.1",
                 "Working on: lumivane",
                 "1.2k tokens",
                 Timestamps{1700000000000, 1700000600000},
                 Assets{"claude", "Claude Code", std::nullopt, "\"quoted\""},
                 std::vector<PresenceButton>{{"What is Claude Code", "https://example.com/a"}}};
  EXPECT_EQ(encode(p), R"({"type":2,"name":"Opus 4.1","details":"Working on: lumivane","state":"1.2k tokens",)"
                       R"("timestamps":{"start":1700000000000,"end":1700000600000},)"
                       R"("assets":{"large_image":"claude","large_text":"Claude Code","small_text":"\"quoted\""},)"
                       R"("buttons":[{"label":"What is Claude Code","url":"https://example.com/a"}]})");
  EXPECT_EQ(encode(p), encode(p));
}

TEST(Payload, HandshakeAndCommandsCarryEveryRequiredKey) {
  EXPECT_EQ(encode(HandshakePayload{1, "123"}), R"({"v":1,"client_id":"123"})");
  // An absent activity is written as an explicit null, whereas absent fields inside RichPresence
  // are dropped.
  SetActivityCommand clear{"SET_ACTIVITY", "N", SetActivityArgs{42, std::nullopt}};
  EXPECT_EQ(encode(clear), R"({"cmd":"SET_ACTIVITY","nonce":"N","args":{"pid":42,"activity":null}})");
  RichPresence p;
  p.name = "x";
  SetActivityCommand set{"SET_ACTIVITY", "N", SetActivityArgs{42, p}};
  EXPECT_EQ(encode(set), R"({"cmd":"SET_ACTIVITY","nonce":"N","args":{"pid":42,"activity":{"name":"x"}}})");
}

TEST(Payload, NonceIsAFreshUpperCaseUuid) {
  std::string a = makeUUID();
  std::string b = makeUUID();
  EXPECT_NE(a, b);
  // The fixed 4 is the UUID version, and one of 8, 9, A or B marks the variant.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << a;
}

TEST(Payload, TextThatIsNotUtf8FailsToEncode) {
  RichPresence p;
  // The byte 0xFF can't occur in UTF-8. Encoding then gives no text at all rather than a partial
  // or repaired one.
  p.details = "bad \xff byte";
  EXPECT_EQ(encode(p), std::nullopt);
}

}  // namespace
}  // namespace lumivane
