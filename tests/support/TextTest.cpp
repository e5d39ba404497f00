// Trimming Unicode white space from both ends, as the transcript line handler does per line.
#include <gtest/gtest.h>

#include "support/Text.h"

namespace lumivane {
namespace {

struct TrimCase {
  const char* name;
  std::string text;
  std::string trimmed;
};

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, StripsWhiteSpaceAtBothEndsOnly) { EXPECT_EQ(trimUnicodeWhitespace(GetParam().text), GetParam().trimmed); }

INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    testing::Values(TrimCase{"empty", "", ""}, TrimCase{"onlySpaces", " \t\r\n\v\f", ""},
                    TrimCase{"plainEndsUnchanged", "{\"a\": \" x \"}", "{\"a\": \" x \"}"},
                    TrimCase{"oneCharacter", "}", "}"}, TrimCase{"asciiSpacesBothEnds", "  {}\r", "{}"},
                    TrimCase{"spaceAtTheBackOnly", "{}\t", "{}"}, TrimCase{"spaceAtTheFrontOnly", "\n{}", "{}"},
                    // Multi-byte spaces: NEL, no-break space, line separator, ideographic space.
                    TrimCase{"multiByteSpaces", "\xC2\x85\xC2\xA0{}\xE2\x80\xA8\xE3\x80\x80", "{}"},
                    TrimCase{"multiByteNonSpaceStays", "\xC3\xA9x\xE2\x82\xAC", "\xC3\xA9x\xE2\x82\xAC"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumivane
