#include <gtest/gtest.h>

#include "support/Text.h"

namespace lumivane {
namespace {

struct Utf8Row {
  const char* name;
  std::string in;
  std::string out;
};

void PrintTo(const Utf8Row& row, std::ostream* os) { *os << row.name; }

class ToValidUTF8 : public ::testing::TestWithParam<Utf8Row> {};

TEST_P(ToValidUTF8, ReplacesEachMaximalIllFormedSubpartOnce) { EXPECT_EQ(toValidUTF8(GetParam().in), GetParam().out); }

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

INSTANTIATE_TEST_SUITE_P(Text, ToValidUTF8,
                         ::testing::Values(Utf8Row{"WellFormedIsUnchanged", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                                   "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                                           Utf8Row{"Latin1Byte", "caf\xE9", "caf" + R},
                                           Utf8Row{"StrayContinuations", "\x80\xBFx", R + R + "x"},
                                           Utf8Row{"TruncatedSequenceIsOne", "\xE2\x82x", R + "x"},
                                           Utf8Row{"TruncatedAtTheEnd", "x\xF0\x9F\x98", "x" + R},
                                           Utf8Row{"OverlongAndSurrogateBytesEachCount", "\xC0\xAF\xED\xA0\x80",
                                                   R + R + R + R + R},
                                           Utf8Row{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", R + R + R + R}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumivane
