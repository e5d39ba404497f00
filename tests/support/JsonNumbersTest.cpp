// Integers beyond 64 bits made fractions so that the parser takes the text, and nothing else
// touched: digits inside strings, numbers that fit, and numbers that are invalid anyway.
#include <simdjson.h>

#include <gtest/gtest.h>

#include "support/JsonNumbers.h"

namespace lumivane {
namespace {

struct WidenCase {
  // Becomes the suffix of the generated test's name, so it must be unique and made of letters and
  // digits.
  const char* name;
  std::string json;
  std::optional<std::string> widened;  // none: left as it is
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `WidenCase`. Without it a failure would print the raw bytes of the row.
void PrintTo(const WidenCase& row, std::ostream* os) { *os << row.name; }

class Widen : public testing::TestWithParam<WidenCase> {};

TEST_P(Widen, ChangesOnlyIntegersTheParserCannotTake) {
  // Filled beforehand so that output appended to old content, or never written, fails the
  // comparison.
  std::string widened = "stale";
  EXPECT_EQ(widenBigIntegers(GetParam().json, widened), GetParam().widened.has_value());
  // Rows left as they are skip the parse, since some of them, such as the unterminated string, are
  // not valid JSON at all.
  if (GetParam().widened) {
    EXPECT_EQ(widened, *GetParam().widened);
    simdjson::dom::parser parser;
    EXPECT_EQ(parser.parse(widened).error(), simdjson::SUCCESS);
  }
}

// The first two rows lie one step outside what fits: 2^64 is one above the largest unsigned value,
// and -2^63 - 1 is one below the smallest signed one. Their neighbours just inside, in the two
// "Fits" rows, must be left alone. A number with a fraction or exponent is no integer to the
// parser, whatever its length.
INSTANTIATE_TEST_SUITE_P(
    Rows, Widen,
    testing::Values(WidenCase{"Beyond2To64", R"({"a":18446744073709551616})", R"({"a":18446744073709551616.0})"},
                    WidenCase{"BelowMinus2To63", R"({"a":-9223372036854775809})", R"({"a":-9223372036854775809.0})"},
                    WidenCase{"SeveralInAnArray", R"([100000000000000000000,1,-100000000000000000000])",
                              R"([100000000000000000000.0,1,-100000000000000000000.0])"},
                    WidenCase{"AfterAStringWithAnEscapedQuote", R"({"s":"a\"1","n":123456789012345678901})",
                              R"({"s":"a\"1","n":123456789012345678901.0})"},
                    WidenCase{"LargestUnsignedFits", R"({"a":18446744073709551615})", std::nullopt},
                    WidenCase{"SmallestSignedFits", R"({"a":-9223372036854775808})", std::nullopt},
                    WidenCase{"DigitsInsideAString", R"({"a":"100000000000000000000"})", std::nullopt},
                    WidenCase{"AFraction", R"({"a":100000000000000000000.5})", std::nullopt},
                    WidenCase{"AnExponent", R"({"a":100000000000000000000e2})", std::nullopt},
                    WidenCase{"LeadingZeroStaysInvalid", R"({"a":0100000000000000000000})", std::nullopt},
                    WidenCase{"UnterminatedString", R"({"a":"1000000000000000000000)", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumivane
