// Trimming Unicode white space, as the transcript line handler does per line, and repairing
// text that is not UTF-8.
#include <gtest/gtest.h>

#include "support/Text.h"

namespace lumivane {
namespace {

// One row of the trimming table. `name` becomes the last part of the generated test's name, so it
// must be unique in its table and hold only letters, digits and underscores.
struct TrimCase {
  const char* name;
  std::string text;
  std::string trimmed;
};

// GoogleTest finds this overload through the namespace of the row type and uses it to label a
// parameter, so a failing row is shown by name and not as a dump of the struct.
void PrintTo(const TrimCase& row, std::ostream* os) { *os << row.name; }

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, StripsWhiteSpaceAtBothEndsOnly) { EXPECT_EQ(trimUnicodeWhitespace(GetParam().text), GetParam().trimmed); }

// The rows with é and € matter because € (E2 82 AC) shares its lead byte with spaces such as
// U+2028 (E2 80 A8): a trimmer has to compare whole sequences, since judging single bytes would
// cut into a character. The braces row keeps the spaces inside its quotes, which shows that
// trimming stops at the first character that is not a space.
INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    testing::Values(
        TrimCase{"empty", "", ""}, TrimCase{"onlySpaces", " \t\r\n\v\f", ""},
        TrimCase{"plainEndsUnchanged", "{\"a\": \" x \"}", "{\"a\": \" x \"}"}, TrimCase{"oneCharacter", "}", "}"},
        TrimCase{"asciiSpacesBothEnds", "  {}\r", "{}"}, TrimCase{"spaceAtTheBackOnly", "{}\t", "{}"},
        TrimCase{"spaceAtTheFrontOnly", "\n{}", "{}"},
        // Multi-byte spaces: NEL, no-break space, line separator, ideographic space.
        TrimCase{"multiByteSpaces", "\xC2\x85\xC2\xA0{}\xE2\x80\xA8\xE3\x80\x80", "{}"},
        TrimCase{"multiByteNonSpaceStays", "\xC3\xA9x\xE2\x82\xAC", "\xC3\xA9x\xE2\x82\xAC"},
        // A value taken from a file with Windows line ends ends in a carriage return.
        TrimCase{"carriageReturnAfterPlainText", "123456\r", "123456"},
        TrimCase{"formFeedBeforePlainText", "\f123456", "123456"},
        TrimCase{"multiByteSpaceAfterPlainText", "123456\xE2\x80\xAF", "123456"},
        // Every White_Space character, at both ends.
        TrimCase{"everyWhiteSpaceCharacter",
                 "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83"
                 "\xE2\x80\x84\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
                 "x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80\xE2\x80\x8A\xE1\x9A\x80\xC2\x85 ",
                 "x"},
        // Zero-width and other format characters are not white space.
        TrimCase{"formatCharactersStay", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"}),
    [](const auto& row) { return std::string(row.param.name); });

// Shared by the two suites below: `in` goes to the function under test and `out` is the exact byte
// string expected back.
struct Utf8Row {
  const char* name;
  std::string in;
  std::string out;
};

void PrintTo(const Utf8Row& row, std::ostream* os) { *os << row.name; }

class ToValidUTF8 : public ::testing::TestWithParam<Utf8Row> {};

// Bytes that begin a valid sequence but break off give one replacement together, while a byte that
// cannot continue what came before is counted afresh. So E2 82 before "x" gives one mark, but C0
// AF gives two, as C0 can never start a character.
TEST_P(ToValidUTF8, ReplacesEachMaximalIllFormedSubpartOnce) { EXPECT_EQ(toValidUTF8(GetParam().in), GetParam().out); }

// A std::string and not a literal, so that the rows can join copies with `+`.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The second byte decides the larger counts. After ED only 80 to 9F may follow, so ED A0 80 falls
// apart into three marks; after F4 only 80 to 8F, so F4 90 80 80 gives four; E0 80 AF and F0 80 80
// AF fail in the same way and give three plus four.
INSTANTIATE_TEST_SUITE_P(Text, ToValidUTF8,
                         ::testing::Values(Utf8Row{"WellFormedIsUnchanged", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                                   "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                                           Utf8Row{"Latin1Byte", "caf\xE9", "caf" + R},
                                           Utf8Row{"StrayContinuations", "\x80\xBFx", R + R + "x"},
                                           Utf8Row{"TruncatedSequenceIsOne", "\xE2\x82x", R + "x"},
                                           Utf8Row{"TruncatedAtTheEnd", "x\xF0\x9F\x98", "x" + R},
                                           Utf8Row{"OverlongAndSurrogateBytesEachCount", "\xC0\xAF\xED\xA0\x80",
                                                   R + R + R + R + R},
                                           Utf8Row{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", R + R + R + R},
                                           // F5 and up lead nothing: each byte counts alone.
                                           Utf8Row{"LeadBeyondF4", "\xF5\x80\x80\x80\xF7\xBF", R + R + R + R + R + R},
                                           // "/" written in three and in four bytes.
                                           Utf8Row{"OverlongThreeAndFourByteForms", "\xE0\x80\xAF\xF0\x80\x80\xAF",
                                                   R + R + R + R + R + R + R}),
                         [](const auto& row) { return std::string(row.param.name); });

class ForTerminal : public ::testing::TestWithParam<Utf8Row> {};

TEST_P(ForTerminal, ShowsControlCharactersAsEscapesAndLeavesTheRest) {
  EXPECT_EQ(forTerminal(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Text, ForTerminal,
    ::testing::Values(Utf8Row{"PlainAndNonAsciiUnchanged", "caf\xC3\xA9 \xC2\xA0x\\y", "caf\xC3\xA9 \xC2\xA0x\\y"},
                      Utf8Row{"EscapeAndBell", "\x1B]0;t\x07", "\\x1b]0;t\\x07"},
                      Utf8Row{"LineBreaksTabAndDelete", "a\nb\tc\rd\x7F", "a\\x0ab\\x09c\\x0dd\\x7f"},
                      Utf8Row{"C1ControlsAsUtf8",
                              "\xC2\x9B"
                              "2J\xC2\x80\xC2\x9F",
                              "\\u009b2J\\u0080\\u009f"},
                      Utf8Row{"NulInside", std::string("a\0b", 3), "a\\x00b"},
                      Utf8Row{"LastC0AndFirstPrintable", "\x1F \x20", "\\x1f  "}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumivane
