// The line parser against simdjson's DOM parser, the reading it replaces: on crafted lines with
// the values the day summary reads spelled out, and on many generated ones.
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReferenceTranscriptLine.h"
#include "session/TranscriptLine.h"

namespace lumivane {
namespace {

using testing::LineFields;
using testing::parsedLine;
using testing::referenceLine;

// Compares the transcript line parser with a DOM-based reading and with values written out by
// hand. A table of crafted lines goes through both parsers, each result being checked against the
// expected fields. Separate tests then pin down what a table can't show: exact values of very long
// numbers, how far reads may go past a line, reuse of one fields object, and the word-wise string
// scan. A seeded generator finally builds and damages thousands of lines, for which the DOM
// reading itself is the expected value, and a last test does the same around the nesting limit.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// Sets valid before calling fill, so a case names just the fields its line should set; the others
// keep their defaults, and a stray value in one of them fails the comparison.
LineFields validWith(auto&& fill) {
  LineFields f;
  f.valid = true;
  fill(f);
  return f;
}
// Rejected lines are compared with a default LineFields, so the cwd in a line such as
// {"cwd":"/a",} must not show in the result once the trailing comma has voided it.
const LineFields invalid{};
const LineFields validEmpty = validWith([](LineFields&) {});

// The name becomes part of the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P,
// so it must be unique in the table and hold characters GoogleTest accepts there: letters, digits
// and underscores.
struct LineCase {
  const char* name;
  std::string line;
  LineFields expected;
};

// Failures name the case; its line may be megabytes long.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

// nested(2, "1") gives [[1]]. Any brackets in inner add to the depth: nested(1023, "[]") opens
// 1024 arrays and is still valid, while nested(1024, "1") puts a value inside the 1024th and is
// rejected.
std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// Raw strings hand JSON escapes to the parser undecoded; ordinary literals are used where a raw
// control byte must be in the line itself. In the cases with long runs of zeros, the zeros and the
// exponent have to be weighed together: 1,500,000 zeros after the point and then 1e1500100 make
// 10^-1500001 * 10^1500100 = 1e99, which fits a double, whereas 1e1600000 after the same zeros
// makes 1e99999, which doesn't.
std::vector<LineCase> lineCases() {
  return {
      {"fieldsOfAnAssistantLine",
       R"({"cwd":"/w/app","timestamp":"2025-06-01T10:00:00Z","requestId":"r1","message":{"id":"m1","model":"claude-opus-4-1","usage":{"input_tokens":3,"output_tokens":4}}})",
       validWith([](LineFields& f) {
         f.cwd = "/w/app";
         f.timestamp = "2025-06-01T10:00:00Z";
         f.requestId = "r1";
         f.messageId = "m1";
         f.model = "claude-opus-4-1";
         f.inputTokens = 3;
         f.outputTokens = 4;
       })},
      {"escapesAreDecoded", R"({"cwd":"/w/a\"b\\c\/d\u00e9\ud83d\ude80\n\t\b\f\r"})",
       validWith([](LineFields& f) { f.cwd = "/w/a\"b\\c/d\xC3\xA9\xF0\x9F\x9A\x80\n\t\b\f\r"; })},
      {"hexDigitsOfEitherCase", R"({"cwd":"\u00ff\u00FF\u0fAf\uAbCd"})",
       validWith([](LineFields& f) { f.cwd = "\xC3\xBF\xC3\xBF\xE0\xBE\xAF\xEA\xAF\x8D"; })},
      // The code points either side of each change in a character's UTF-8 length.
      {"escapesAtEachUtf8LengthBoundary", R"({"cwd":"\u007f\u0080\u07ff\u0800\uffff\ud800\udc00\udbff\udfff"})",
       validWith([](LineFields& f) {
         // In order: U+007F takes one byte, U+0080 and U+07FF two, U+0800 and U+FFFF three. The
         // pair d800 dc00 is U+10000, the first code point of four bytes, and dbff dfff is
         // U+10FFFF, the last code point there is.
         f.cwd = "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
       })},
      {"escapedKeysAreTheirDecodedNames", R"({"c\u0077d":"/w","m\u0065ssage":{"\u0069d":"m"}})",
       validWith([](LineFields& f) {
         f.cwd = "/w";
         f.messageId = "m";
       })},
      {"theLaterOfTwoKeysWins", R"({"cwd":"/a","cwd":"/b","message":{"model":"x"},"message":{"id":"m"}})",
       validWith([](LineFields& f) {
         // The second message replaces the first as a whole and isn't merged with it: model "x" is
         // gone although the second message names no model.
         f.cwd = "/b";
         f.messageId = "m";
       })},
      {"aLaterValueOfAnotherTypeEmptiesTheField", R"({"cwd":"/a","cwd":5,"message":{"model":"x"},"message":[]})",
       validEmpty},
      {"aLaterUsageReplacesTheCounts",
       R"({"message":{"usage":{"input_tokens":3,"output_tokens":4},"usage":{"output_tokens":1}}})",
       validWith([](LineFields& f) { f.outputTokens = 1; })},
      {"aLaterMessageWithoutUsageHasNoCounts",
       R"({"message":{"usage":{"input_tokens":3,"output_tokens":4}},"message":{"id":"m"}})",
       validWith([](LineFields& f) { f.messageId = "m"; })},
      {"fieldsCountOnlyWhereTheyBelong",
       R"({"x":{"cwd":"/a"},"model":"m","usage":{"input_tokens":1},"message":{"cwd":"/b","message":{"id":"m"}}})",
       validEmpty},
      {"countsOfOtherTypesAreZero", R"({"message":{"usage":{"input_tokens":"3","output_tokens":true}}})", validEmpty},
      {"numberForms", R"({"message":{"usage":{"input_tokens":1.0,"output_tokens":2E2}}})", validWith([](LineFields& f) {
         // A count is taken from a number with a whole value, however it is written: 1.0 is 1 and
         // 2E2 is 200. The next case shows that 1.5 isn't rounded but counts as zero.
         f.inputTokens = 1;
         f.outputTokens = 200;
       })},
      {"fractionsCountZero", R"({"message":{"usage":{"input_tokens":1.5,"output_tokens":-0.0}}})", validEmpty},
      {"integersBeyond64BitsClamp",
       R"({"message":{"usage":{"input_tokens":123456789012345678901234567890,"output_tokens":-9223372036854775809}}})",
       validWith([](LineFields& f) {
         // The first count has 30 digits, and the second is one below the smallest 64-bit integer.
         // Both end at the nearest limit and do not wrap or void the line.
         f.inputTokens = int64Max;
         f.outputTokens = int64Min;
       })},
      {"theLargestIntegersFit",
       R"({"message":{"usage":{"input_tokens":18446744073709551615,"output_tokens":-9223372036854775808}}})",
       validWith([](LineFields& f) {
         // 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit integer but not the
         // signed field, so it is clamped too. The negative number is exactly int64Min and needs
         // no clamping.
         f.inputTokens = int64Max;
         f.outputTokens = int64Min;
       })},
      {"anExponentBeyondADoubleVoidsTheLine", R"({"cwd":"/a","n":1e400})", invalid},
      {"aFractionBeyondADoubleVoidsTheLine", R"({"cwd":"/a","n":-1.8e308})", invalid},
      {"anIntegerBeyondADoubleVoidsTheLine", R"({"cwd":"/a","n":1)" + std::string(320, '0') + "}", invalid},
      {"leadingZerosDoNotHideAnOverflow", R"({"n":0.)" + std::string(1'500'000, '0') + "1e1600000}", invalid},
      {"leadingZerosBringAnExponentBackIntoRange", R"({"cwd":"/a","n":0.)" + std::string(1'500'000, '0') + "1e1500100}",
       validWith([](LineFields& f) { f.cwd = "/a"; })},
      {"anUnderflowIsZero", R"({"cwd":"/a","n":1e-400,"z":0.000e99999})",
       validWith([](LineFields& f) { f.cwd = "/a"; })},
      {"theLargestDoubleFits", R"({"cwd":"/a","n":1.7976931348623157e308})",
       validWith([](LineFields& f) { f.cwd = "/a"; })},
      {"loneSurrogatesVoidTheLine", R"({"cwd":"\ud800"})", invalid},
      {"aLowSurrogateFirstVoidsTheLine", R"({"x":"\udc00\ud800"})", invalid},
      {"aHighSurrogateBeforeAnotherEscapeVoidsTheLine", R"({"x":"\ud800\u0041"})", invalid},
      {"unknownEscapesVoidTheLine", R"({"x":"\x41"})", invalid},
      {"shortHexVoidsTheLine", R"({"x":"\u12"})", invalid},
      {"controlCharactersInStringsVoidTheLine", "{\"x\":\"a\x01\"}", invalid},
      {"theLastControlCharacterVoidsTheLine", "{\"x\":\"a\x1F\"}", invalid},
      {"delIsText", "{\"cwd\":\"a\x7F\"}", validWith([](LineFields& f) { f.cwd = "a\x7F"; })},
      {"anUnclosedStringVoidsTheLine", R"({"cwd":"/a)", invalid},
      {"aStringClosedByAnEscapedQuoteOnlyIsUnclosed", R"({"cwd":"/a\"})", invalid},
      {"trailingBytesVoidTheLine", R"({"cwd":"/a"} x)", invalid},
      {"twoValuesVoidTheLine", R"({"cwd":"/a"}{})", invalid},
      {"trailingCommasVoidTheLine", R"({"cwd":"/a",})", invalid},
      {"anArrayClosedByABraceVoidsTheLine", R"({"cwd":"/a","x":[1}})", invalid},
      {"anObjectClosedByABracketVoidsTheLine", R"({"cwd":"/a","x":{"y":1]]})", invalid},
      {"missingColonVoidsTheLine", R"({"cwd" "/a"})", invalid},
      {"nonStringKeysVoidTheLine", R"({1:"/a"})", invalid},
      {"leadingZerosVoidTheLine", R"({"n":01})", invalid},
      {"aBareDotVoidsTheLine", R"({"n":1.})", invalid},
      {"anEmptyExponentVoidsTheLine", R"({"n":1e+})", invalid},
      {"aBareMinusVoidsTheLine", R"({"n":-})", invalid},
      {"misspeltLiteralsVoidTheLine", R"({"n":tru})", invalid},
      {"literalsMustEnd", R"({"n":truex})", invalid},
      {"literalsCount", R"({"a":true,"b":false,"c":null,"cwd":"/a"})", validWith([](LineFields& f) { f.cwd = "/a"; })},
      {"jsonWhitespaceIsAllowed", " {\t\"cwd\" :\r\n\"/a\" } \t", validWith([](LineFields& f) { f.cwd = "/a"; })},
      {"otherWhitespaceIsNot", "{\"cwd\":\"/a\"}\x0B", invalid},
      {"aRootOtherThanAnObjectIsValidButEmpty", R"(["cwd","/a"])", validEmpty},
      {"aScalarRootIsValid", "42", validEmpty},
      {"anEmptyStringCounts", R"({"cwd":""})", validWith([](LineFields& f) { f.cwd = ""; })},
      {"nestingTo1024DeepIsValid", nested(1023, "[]"), validEmpty},
      {"aValueBelow1024LevelsVoidsTheLine", nested(1024, "1"), invalid},
      {"aContainerBelow1024LevelsVoidsTheLine", nested(1024, "[]"), invalid},
      {"theNulCharacterIsText", std::string("{\"cwd\":\"a\\u0000b\"}"),
       validWith([](LineFields& f) { f.cwd = std::string("a\0b", 3); })},
      {"aRawNulVoidsTheLine", std::string("{\"cwd\":\"a\0b\"}", 13), invalid},
      // An exponent past a million still counts in full: 10^-999701 * 10^1000100 is 1e399.
      {"anExponentBeyondAMillionStillOverflows", R"({"cwd":"/a","n":0.)" + std::string(999'700, '0') + "1e1000100}",
       invalid},
  };
}

// The one place where the line parser and the DOM parser part: a number with more than 19
// significant digits and an exponent beyond 65536. The DOM parser stops reading such an
// exponent at 65536 (e-655360 reads as e-65536); the line parser reads the exact value. Only
// numbers tens of thousands of digits long reach it.
TEST(TranscriptLineNumbers, ALongMantissaReadsAtItsExactValue) {
  // Only parsedLine is checked here, because the two parsers disagree by design. With its exponent
  // stopped at 65536, the first number would be 10^65999 * 10^-65536 = 1e463, beyond a double, and
  // would void a line that is valid at its exact value.
  TranscriptLineParser parser;
  const auto cwdOnly = validWith([](LineFields& f) { f.cwd = "/a"; });
  // 1e-589361: an underflow, which reads as zero.
  EXPECT_EQ(parsedLine(parser, R"({"cwd":"/a","n":1)" + std::string(65'999, '0') + "e-655360}"), cwdOnly);
  // 1.2e585290: beyond a double.
  EXPECT_EQ(parsedLine(parser, R"({"cwd":"/a","n":0.)" + std::string(70'000, '0') + "12345678901234567890e655360}"),
            invalid);
  // 1e-589761 tokens: an underflow again, so none.
  EXPECT_EQ(parsedLine(parser, R"({"message":{"usage":{"input_tokens":1)" + std::string(65'599, '0') + "e-655360}}}"),
            validEmpty);
}

// Holds no state of its own; it only ties the LineCase parameter to the test below.
class TranscriptLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(TranscriptLine, ReadsAsTheDomParserDoes) {
  TranscriptLineParser parser;
  const LineCase& c = GetParam();
  // Checking both parsers against the same written value tells the two kinds of failure apart: if
  // only this check fails, the line parser is off; if the reference check fails, the table entry
  // is.
  EXPECT_EQ(parsedLine(parser, c.line), c.expected);
  EXPECT_EQ(referenceLine(c.line), c.expected) << "the case itself is wrong";
}

INSTANTIATE_TEST_SUITE_P(Table, TranscriptLine, ::testing::ValuesIn(lineCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// The parser may read a block past the end of a line into its padding, but no further: the line
// sits at the very end of its own allocation (ASan reports a read beyond it).
TEST(TranscriptLinePadding, NoReadGoesPastThePadding) {
  TranscriptLineParser parser;
  // The opening {"cwd":" is already 8 bytes long, so sizes up to 8 give an empty string. Larger
  // ones move the closing quote along byte by byte (two at a time with the two-byte fills), so
  // that it falls at many offsets within a block.
  for (std::size_t size = 0; size < 100; ++size) {
    // Plain text, an escape that has to be decoded, and a two-byte UTF-8 character.
    for (const char* fill : {"a", "\\n", "\xC3\xA9"}) {
      std::string line = R"({"cwd":")";
      while (line.size() < size) line += fill;
      line += "\"}";
      // Allocated at exactly the line plus its padding. A std::string may have spare capacity,
      // which would hide a read that goes too far.
      auto buffer = std::make_unique<char[]>(line.size() + TranscriptLineParser::padding);
      std::copy(line.begin(), line.end(), buffer.get());
      // Quotes are the worst padding: a scan that took them for part of the line would find an end
      // to a string that has none.
      std::fill_n(buffer.get() + line.size(), TranscriptLineParser::padding, '"');
      TranscriptLineFields f;
      ASSERT_TRUE(parser.parse(std::string_view(buffer.get(), line.size()), f)) << line;
      // A line cut anywhere, with quotes right after it that must not close its string.
      TranscriptLineFields cut;
      // Dropping two bytes removes the closing quote and brace from the view, yet both still
      // follow it in the buffer. The parse must fail because the string is unclosed within the
      // given length.
      EXPECT_FALSE(parser.parse(std::string_view(buffer.get(), line.size() - 2), cut)) << line;
    }
  }
}

// The reader may hand the same fields to every line: what one line set must not stay for the next.
TEST(TranscriptLineReuse, FieldsOfAnEarlierLineDoNotCarryOver) {
  TranscriptLineParser parser;
  std::vector<std::string> lines;  // the fields point into them
  // The size is taken before the padding is appended, so the view covers the line alone while the
  // bytes after it can still be read.
  auto parse = [&](std::string line, TranscriptLineFields& f) {
    const std::size_t size = line.size();
    line.append(TranscriptLineParser::padding, '\0');
    lines.push_back(std::move(line));
    return parser.parse(std::string_view(lines.back().data(), size), f);
  };
  // Room for both lines up front: growing the vector would move the strings, and views into a
  // moved short string would dangle. Parsing a third line here needs a larger reserve.
  lines.reserve(2);
  TranscriptLineFields f;
  ASSERT_TRUE(parse(
      R"({"cwd":"/a","requestId":"r","message":{"id":"m","model":"x","usage":{"input_tokens":3,"output_tokens":4}}})",
      f));
  // This line sets just the one field the first line left out, so anything else found in f
  // afterwards must come from the first line.
  ASSERT_TRUE(parse(R"({"timestamp":"t"})", f));
  EXPECT_EQ(f.timestamp, "t");
  EXPECT_FALSE(f.cwd || f.requestId || f.messageId || f.model);
  EXPECT_EQ(f.inputTokens, 0);
  EXPECT_EQ(f.outputTokens, 0);
}

// The string scan used where there is no SSE2, checked here against a byte loop: every length
// up to a few words, every special byte at every place, each after bytes that could carry a
// borrow into it (0x00, 0x1F, 0x20, 0x21, 0x7F, 0x80, 0xFF).
TEST(TranscriptLineWords, FindsTheFirstSpecialByteAsAByteLoopDoes) {
  // The plain definition the fast scan is held to. The cast matters where char is signed: a byte
  // such as 0x80 would otherwise be negative, compare below 0x20 and stop the loop.
  auto byteLoop = [](const char* p, const char* end) {
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
  };
  // Several fillers sit right beside a special byte, where an inexact comparison would slip: 0x21
  // and 0x23 around the quote (0x22), 0x5B and 0x5D around the backslash (0x5C), and 0x20 just
  // above the last control character.
  const unsigned char fillers[] = {'a', 0x21, 0x20, 0x7F, 0x80, 0xFF, 0x23, 0x5B, 0x5D};
  const unsigned char specials[] = {'"', '\\', 0x00, 0x01, 0x1F};
  for (std::size_t size = 0; size <= 40; ++size) {
    for (const unsigned char filler : fillers) {
      std::string text(size + TranscriptLineParser::padding, static_cast<char>(filler));
      // Nothing special within the text; the padding holds a quote that must not count.
      text[size] = '"';
      // With nothing special in the text the scan must return the end pointer itself, not the
      // position of the quote stored there.
      EXPECT_EQ(detail::findStringSpecialInWords(text.data(), text.data() + size), text.data() + size);
      for (std::size_t at = 0; at < size; ++at) {
        for (const unsigned char special : specials) {
          std::string t(size + TranscriptLineParser::padding, static_cast<char>(filler));
          t[at] = static_cast<char>(special);
          // A second special byte right after the first shows whether the scan reports the earlier
          // one. The index varies the pair: at 0 with a quote (34), 34 % 5 is 4, which picks 0x1F.
          if (at + 1 < size) t[at + 1] = static_cast<char>(specials[(at + special) % std::size(specials)]);
          const char* end = t.data() + size;
          ASSERT_EQ(detail::findStringSpecialInWords(t.data(), end) - t.data(), byteLoop(t.data(), end) - t.data())
              << "size " << size << ", special " << int{special} << " at " << at << " after " << int{filler};
        }
      }
    }
  }
}

// Lines made from the pieces transcripts are made of, then damaged at random: each must read
// exactly as the DOM parser reads it.
class LineGenerator {
 public:
  // mt19937_64 yields the same sequence for a given seed on every standard library, so a failing
  // line can be generated again.
  explicit LineGenerator(std::uint64_t seed) : rng_(seed) {}

  // Builds a well-formed frame first and damages about one line in three. Undamaged lines can
  // still be invalid, through the bad pieces that text, number and value let in.
  std::string line() {
    std::string out;
    object(out, 0, true);
    if (below(3) == 0) damage(out);
    return out;
  }

 private:
  // n must not be zero. The plain remainder is used because standard distributions may give
  // different results from one library to another; its slight bias doesn't matter here.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  void space(std::string& out) {
    static const char* const spaces[] = {"", "", "", " ", "\t", "\r\n", "  "};
    out += spaces[below(std::size(spaces))];
  }

  void key(std::string& out) {
    // Keys are drawn without regard to depth or earlier keys, so duplicates and known names in the
    // wrong place both turn up. The two escaped entries decode to cwd and usage.
    static const char* const keys[] = {
        "cwd",           "timestamp", "requestId", "message",     "model",   "id", "usage", "input_tokens",
        "output_tokens", "type",      "c\\u0077d", "usag\\u0065", "content", "",   "uuid"};
    out += '"';
    out += keys[below(std::size(keys))];
    out += '"';
  }

  void text(std::string& out) {
    // The order matters: the check below picks out the invalid pieces by index (13 to 16, 19 and
    // 23). Adding or moving an entry means changing those numbers too.
    static const char* const pieces[] = {"a",
                                         "/w/app",
                                         "2025-06-01T10:00:00Z",
                                         "claude-opus-4-1",
                                         " ",
                                         "\\n",
                                         "\\\"",
                                         "\\\\",
                                         "\\/",
                                         "\\b\\f\\r\\t",
                                         "\\u00e9",
                                         "\\u0000",
                                         "\\uD83D\\uDE80",
                                         "\\ud800",
                                         "\\udc00",
                                         "\\u12",
                                         "\\x",
                                         "caf\xC3\xA9",
                                         "\xF0\x9F\x9A\x80",
                                         "\x01",
                                         "\x7F",
                                         "<synthetic>",
                                         "\\uDBFF\\uDFFF",
                                         "\\ud800\\u0041"};
    out += '"';
    const std::size_t n = below(6);
    for (std::size_t i = 0; i < n; ++i) {
      // Rare invalid pieces: most lines should stay valid.
      std::size_t pick = below(std::size(pieces));
      if ((pick >= 13 && pick <= 16) || pick == 19 || pick == 23) pick = below(3) == 0 ? pick : 0;
      out += pieces[pick];
    }
    // Now and then a long plain run, up to 199 bytes, carries the string scan over several blocks.
    if (below(4) == 0) out += std::string(below(200), 'x');
    out += '"';
  }

  void number(std::string& out) {
    // Entries 9 to 15, from 1e400 to 1e+, void a line; the check below relies on those positions.
    static const char* const numbers[] = {"0",
                                          "1",
                                          "-1",
                                          "42",
                                          "1.0",
                                          "1.5",
                                          "2E2",
                                          "1e-400",
                                          "-0",
                                          "1e400",
                                          "1.8e308",
                                          "01",
                                          "1.",
                                          "-",
                                          "1e",
                                          "1e+",
                                          "18446744073709551615",
                                          "18446744073709551616",
                                          "-9223372036854775808",
                                          "-9223372036854775809",
                                          "123456789012345678901234567890",
                                          "1.7976931348623157e308",
                                          "0.000e99999",
                                          "4.9e-324",
                                          "9007199254740993",
                                          "-12.5e-3"};
    std::size_t pick = below(std::size(numbers));
    // Two times in three a voiding number is replaced with 1, as otherwise few lines with several
    // numbers would stay valid.
    if (pick >= 9 && pick <= 15 && below(3) != 0) pick = 1;
    out += numbers[pick];
  }

  void value(std::string& out, int depth) {
    // Beyond depth 4 the choice is limited to the first four cases, none of which nests, and this
    // is what ends the recursion. Text has two cases, as have objects, which makes them likelier
    // than the rest.
    switch (below(depth > 4 ? 4 : 7)) {
      case 0: text(out); break;
      case 1: number(out); break;
      case 2: {
        static const char* const literals[] = {"true", "false", "null", "tru", "nul"};
        // The misspelt tru and nul can be reached only through below(5), so they come up in 1/3 *
        // 2/5 of the literals, about two in fifteen.
        out += literals[below(3) == 0 ? below(5) : below(3)];
        break;
      }
      case 3: text(out); break;
      case 4:
      case 5: object(out, depth + 1, false); break;
      default: array(out, depth + 1); break;
    }
  }

  // The root gets up to nine members and inner objects up to four, which keeps lines short while
  // giving the known fields a chance to appear at the root. No members at all gives {}.
  void object(std::string& out, int depth, bool root) {
    out += '{';
    const std::size_t n = below(root ? 10 : 5);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      space(out);
      key(out);
      space(out);
      out += ':';
      space(out);
      value(out, depth);
      space(out);
    }
    out += '}';
  }

  void array(std::string& out, int depth) {
    out += '[';
    const std::size_t n = below(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      space(out);
      value(out, depth);
      space(out);
    }
    out += ']';
  }

  void damage(std::string& out) {
    static const char damaging[] = "{}[]:,\"\\ 0e.-tn\x0B";
    // below(0) would divide by zero. The lines from object() hold at least {}, so this matters
    // only to a caller passing something else.
    if (out.empty()) return;
    const std::size_t at = below(out.size());
    switch (below(4)) {
      // Cutting at 0 leaves an empty line, which is compared like the others.
      case 0: out.resize(at); break;
      case 1: out.erase(at, 1); break;
      // The size less one leaves out the literal's terminating NUL, so that byte is not among
      // those inserted.
      case 2: out.insert(at, 1, damaging[below(sizeof damaging - 1)]); break;
      // The byte drawn may equal the one it replaces, so a damaged line can come out unchanged.
      default: out[at] = damaging[below(sizeof damaging - 1)]; break;
    }
  }

  std::mt19937_64 rng_;
};

TEST(TranscriptLineDifferential, GeneratedLinesReadAsTheDomParserReadsThem) {
  TranscriptLineParser parser;
  LineGenerator generator(20261219);
  int valid = 0, compared = 0;
  for (int i = 0; i < 40'000; ++i) {
    const std::string line = generator.line();
    // Damage can split a multi-byte character, such as the two bytes of the é in the text pieces.
    // Those lines are skipped and not counted in compared.
    if (!simdjson::validate_utf8(line.data(), line.size())) continue;  // the reader's rule, not the parser's
    const LineFields expected = referenceLine(line);
    // Stops at the first difference and prints the index and the whole line, which is enough to
    // make a table case of it.
    ASSERT_EQ(parsedLine(parser, line), expected) << "line " << i << ": " << line;
    valid += expected.valid ? 1 : 0;
    ++compared;
  }
  // Both kinds in good number, or the comparison proves little.
  EXPECT_GT(valid, compared / 4);
  // With 39,000 lines compared, for example, more than 9,750 must be valid and more than 3,900
  // rejected. A change to the generator's odds can fail these checks with the parser unchanged.
  EXPECT_GT(compared - valid, compared / 10);
}

TEST(TranscriptLineDifferential, DeepNestingAroundTheLimit) {
  TranscriptLineParser parser;
  // The range straddles the limit of 1024 from both sides, as the inner containers add one more
  // level: depth 1023 with [] inside already opens 1024.
  for (int depth = 1018; depth <= 1030; ++depth) {
    for (const char* inner : {"", "1", "[]", "{}", R"({"a":1})"}) {
      std::string arrays = nested(depth, inner);
      EXPECT_EQ(parsedLine(parser, arrays), referenceLine(arrays)) << depth << " " << inner;
      std::string objects;
      for (int i = 0; i < depth; ++i) objects += R"({"a":)";
      // An empty inner is fine between brackets, but a key needs a value, so 0 stands in for it.
      // Depth 2 then gives {"a":{"a":0}}.
      objects += *inner ? inner : "0";
      objects += std::string(static_cast<std::size_t>(depth), '}');
      EXPECT_EQ(parsedLine(parser, objects), referenceLine(objects)) << depth << " " << inner;
    }
  }
}

}  // namespace
}  // namespace lumivane
