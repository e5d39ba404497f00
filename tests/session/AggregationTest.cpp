// One transcript summarised for today: the line rules, the UTF-8 rule and the mends (line
// breaks, responses written as several lines, saturating token sums).
#include <fcntl.h>
#include <malloc.h>

#include <chrono>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SessionTestSupport.h"
#include "session/TranscriptReader.h"
#include "support/UniqueFd.h"

namespace lumivane {
namespace {

using test::entry;
using test::iso;
using test::TempDir;

constexpr std::int64_t day = 1781481600000;  // 2026-06-15T00:00Z
constexpr std::int64_t t0 = day + 9 * 3600 * 1000;

struct ReadResult {
  TranscriptReader::Progress progress;
  std::optional<DayAggregate> withTail;
  std::chrono::steady_clock::duration took{};  // the read alone, without writing the file
};

ReadResult readBytes(const std::string& content, std::int64_t dayStart = day) {
  TempDir dir;
  auto path = dir.write("t.jsonl", content);
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  TranscriptReader reader;
  ReadResult result;
  result.progress.dayStartMs = dayStart;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(reader.read(fd.get(), content.size(), result.progress, result.withTail));
  result.took = std::chrono::steady_clock::now() - start;
  return result;
}

DayAggregate aggregateBytes(const std::string& content, std::int64_t dayStart = day) {
  auto result = readBytes(content, dayStart);
  return result.withTail ? *result.withTail : result.progress.counted;
}

std::string ts(std::int64_t ms) { return R"("timestamp":")" + iso(ms) + "\""; }

struct Expected {
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::int64_t> lastTodayMs;
  std::int64_t activeMsToday = 0;
  std::int64_t tokensToday = 0;
};

struct AggregationCase {
  const char* name;
  std::string content;
  Expected expected;
};
// Test names show the row, not its bytes.
void PrintTo(const AggregationCase& row, std::ostream* os) { *os << row.name; }

class Aggregation : public testing::TestWithParam<AggregationCase> {};

TEST_P(Aggregation, SummarisesTheDay) {
  DayAggregate a = aggregateBytes(GetParam().content);
  const Expected& e = GetParam().expected;
  EXPECT_EQ(a.cwd, e.cwd);
  EXPECT_EQ(a.model, e.model);
  EXPECT_EQ(a.lastTodayMs, e.lastTodayMs);
  EXPECT_EQ(a.activeMsToday, e.activeMsToday);
  EXPECT_EQ(a.tokensToday, e.tokensToday);
}

const std::string opus = "claude-opus-4-1";
const std::string u2028 = "\xE2\x80\xA8";
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Table, Aggregation,
    testing::Values(
        AggregationCase{
            "singleEntry",
            "{" + ts(t0) +
                R"(,"cwd":"/tmp/x","message":{"model":"claude-opus-4-1","usage":{"input_tokens":10,"output_tokens":5}}})" +
                "\n",
            {"/tmp/x", opus, t0, 0, 15}},
        AggregationCase{"gapOfFiveMinutesCounts",
                        "{" + ts(t0) + "}\n{" + ts(t0 + 300000) + "}\n",
                        {std::nullopt, std::nullopt, t0 + 300000, 300000, 0}},
        AggregationCase{"longerGapAddsNothing",
                        "{" + ts(t0) + "}\n{" + ts(t0 + 300001) + "}\n",
                        {std::nullopt, std::nullopt, t0 + 300001, 0, 0}},
        AggregationCase{"equalTimestampsAddNothing",
                        "{" + ts(t0) + "}\n{" + ts(t0) + "}\n",
                        {std::nullopt, std::nullopt, t0, 0, 0}},
        AggregationCase{"backwardsMovesThePreviousTimestamp",
                        "{" + ts(t0 + 1000) + "}\n{" + ts(t0) + "}\n{" + ts(t0 + 500) + "}\n",
                        {std::nullopt, std::nullopt, t0 + 500, 500, 0}},
        // A resumed session repeats earlier entries: intervals found again, in or out of
        // time order, count once.
        AggregationCase{"repeatedHistoryCountsEachIntervalOnce",
                        "{" + ts(t0 + 1000) + "}\n{" + ts(t0 + 1100) + "}\n{" + ts(t0) + "}\n{" + ts(t0 + 100) +
                            "}\n{" + ts(t0 + 1000) + "}\n{" + ts(t0 + 1100) + "}\n{" + ts(t0) + "}\n{" + ts(t0 + 100) +
                            "}\n",
                        {std::nullopt, std::nullopt, t0 + 100, 100 + 900 + 100, 0}},
        AggregationCase{
            "yesterdaySetsCwdAndModelOnly",
            "{" + ts(day - 1) + R"(,"cwd":"/old","message":{"model":"m-old","usage":{"input_tokens":7}}})" + "\n",
            {"/old", "m-old", std::nullopt, 0, 0}},
        // The day's first instant belongs to the day.
        AggregationCase{"anEntryAtTheDayStartCounts",
                        "{" + ts(day - 1) + "}\n" + entry(day, 3, 4) + "\n{" + ts(day + 1000) + "}\n",
                        {std::nullopt, "claude-opus-4-1-20250805", day + 1000, 1000, 7}},
        AggregationCase{"syntheticAndEmptyModelsIgnored",
                        entry(t0, 1, 1, "", "", opus) + "\n" + entry(t0, 1, 1, "", "", "<synthetic>") + "\n" +
                            entry(t0, 1, 1, "", "", "") + "\n",
                        {std::nullopt, opus, t0, 0, 6}},
        // Of a key given twice in "message" the later value is the one read, as for the keys
        // at the top level: a model given as "<synthetic>" or as a number the second time names
        // no model, and the earlier line's model stays.
        AggregationCase{"aModelGivenTwiceInOneMessageIsReadAsItsLaterValue",
                        entry(t0, 1, 1, "", "", opus) + "\n{" + ts(t0 + 1) +
                            R"(,"message":{"model":"claude-haiku-4-5","model":"<synthetic>"}})" + "\n{" + ts(t0 + 2) +
                            R"(,"message":{"model":"claude-sonnet-4-5","model":7}})" + "\n",
                        {std::nullopt, opus, t0 + 2, 2, 2}},
        AggregationCase{"firstCwdStays",
                        "{" + ts(t0) + R"(,"cwd":""})" + "\n{" + ts(t0) + R"(,"cwd":"/a"})" + "\n{" + ts(t0) +
                            R"(,"cwd":"/b"})" + "\n",
                        {"/a", std::nullopt, t0, 0, 0}},
        AggregationCase{"textTokensAndNoUsageCountZeroButStillTime",
                        "{" + ts(t0) + R"(,"message":{"usage":{"input_tokens":"10","output_tokens":2}}})" + "\n{" +
                            ts(t0 + 1000) + R"(,"message":{"model":"m"}})" + "\n",
                        {std::nullopt, "m", t0 + 1000, 1000, 2}},
        AggregationCase{"plainAndFractionTimestampsBothParse",
                        R"({"timestamp":"2026-06-15T09:00:00Z"})"
                        "\n"
                        R"({"timestamp":"2026-06-15T09:00:01.500Z"})"
                        "\n",
                        {std::nullopt, std::nullopt, t0 + 1500, 1500, 0}},
        AggregationCase{
            "timestampWithoutZoneCountsOnlyCwdAndModel",
            R"({"timestamp":"2026-06-15T09:00:00","cwd":"/c","message":{"model":"m","usage":{"input_tokens":9}}})"
            "\n",
            {"/c", "m", std::nullopt, 0, 0}},
        AggregationCase{
            "invalidUtf8AnywhereEmptiesTheFile",
            entry(t0, 10, 5) + "\n" + R"({"cwd":"/x)" + std::string("\xFF") + "\"}\n" + entry(t0 + 1, 1, 1) + "\n",
            {}},
        AggregationCase{"crlfBlankLinesAndSpaces",
                        "  " + entry(t0, 1, 1) + " \r\n\r\n\t\n" + entry(t0 + 10, 1, 1) + "\r\n",
                        {std::nullopt, "claude-opus-4-1-20250805", t0 + 10, 10, 4}},
        // A file saved by an editor may begin with a byte order mark; the JSON reader takes
        // text with or without one, so the first line still counts.
        AggregationCase{"aByteOrderMarkBeforeTheFirstLineIsSkipped",
                        "\xEF\xBB\xBF{" + ts(t0) +
                            R"(,"cwd":"/b","message":{"usage":{"input_tokens":4,"output_tokens":1}}})" + "\n{" +
                            ts(t0 + 10) + "}\n",
                        {"/b", std::nullopt, t0 + 10, 10, 5}},
        AggregationCase{"malformedAndNonObjectLinesSkipped",
                        entry(t0, 1, 1) + "\n[1,2]\n{}\n{\"a\":\n\"text\"\n" + entry(t0, 1, 1) + " trailing\n" + "{" +
                            ts(t0 + 5) + R"(,"x":"\q"})" + "\n" + entry(t0 + 20, 2, 2) + "\n",
                        {std::nullopt, "claude-opus-4-1-20250805", t0 + 20, 20, 6}},
        AggregationCase{"unterminatedLastLineCounts",
                        entry(t0, 1, 1) + "\n" + entry(t0 + 7, 3, 3),
                        {std::nullopt, "claude-opus-4-1-20250805", t0 + 7, 7, 8}},
        // Mend: U+2028 and U+0085 are legal inside JSON strings and must not split the line.
        AggregationCase{"unicodeSeparatorsInsideStringsDoNotSplit",
                        "{" + ts(t0) + R"(,"message":{"content":"a)" + u2028 + "b\xC2\x85" +
                            R"(c","usage":{"input_tokens":4,"output_tokens":6}}})" + "\n",
                        {std::nullopt, std::nullopt, t0, 0, 10}},
        // Mend: the lines of one response repeat its usage; it counts once, with the largest total.
        AggregationCase{"oneResponseOverThreeLinesCountsOnce",
                        entry(t0, 100, 5, "msg_1", "req_1") + "\n" + entry(t0 + 1, 100, 20, "msg_1", "req_1") + "\n" +
                            entry(t0 + 2, 100, 20, "msg_1", "req_1") + "\n" + entry(t0 + 3, 100, 20, "msg_1", "req_2") +
                            "\n" + entry(t0 + 4, 1, 1, "msg_1") + "\n" + entry(t0 + 5, 1, 1, "msg_1") + "\n",
                        {std::nullopt, "claude-opus-4-1-20250805", t0 + 5, 5, 120 + 120 + 2 + 2}},
        // Mend: sums saturate instead of overflowing.
        AggregationCase{"hugeCountsSaturate",
                        entry(t0, int64Max, int64Max) + "\n" + entry(t0, int64Max, 1) + "\n",
                        {std::nullopt, "claude-opus-4-1-20250805", t0, 0, int64Max}},
        AggregationCase{
            "numberForms",
            "{" + ts(t0) +
                R"(,"message":{"usage":{"input_tokens":18446744073709551615,"output_tokens":-9223372036854775808}}})" +
                "\n{" + ts(t0) + R"(,"message":{"usage":{"input_tokens":5.0,"output_tokens":2.5}}})" + "\n{" + ts(t0) +
                R"(,"message":{"usage":{"input_tokens":1e300,"output_tokens":-1e300}}})" + "\n",
            {std::nullopt, std::nullopt, t0, 0, -1 + 5 - 1}},
        // Other keys are ignored, also when they hold a number too big for 64 bits (a tool's
        // output kept as JSON): the line still counts.
        AggregationCase{"aNumberBeyond64BitsElsewhereLeavesTheLineCounting",
                        "{" + ts(t0) + R"(,"cwd":"/w","toolUseResult":{"value":100000000000000000000},)" +
                            R"("message":{"model":"m","usage":{"input_tokens":3,"output_tokens":4}}})" + "\n",
                        {"/w", "m", t0, 0, 7}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AggregationLimits, AnOverlongLineIsSkippedButItsUtf8StillCounts) {
  std::string filler(TranscriptReader::maxLineBytes + 10, 'x');
  std::string longLine = "{" + ts(t0) + R"(,"x":")" + filler + "\"}";
  DayAggregate a = aggregateBytes(entry(t0 + 1, 1, 1) + "\n" + longLine + "\n" + entry(t0 + 2, 1, 1) + "\n");
  EXPECT_EQ(a.tokensToday, 4);
  EXPECT_EQ(a.activeMsToday, 1);

  filler[filler.size() / 2] = '\xC3';  // a lead byte without its continuation
  DayAggregate invalid = aggregateBytes(entry(t0 + 1, 1, 1) + "\n{\"x\":\"" + filler + "\"}\n");
  EXPECT_EQ(invalid, DayAggregate{});
}

// Heap in use, mapped chunks included (large buffers are mapped).
std::size_t heapInUse() {
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// One huge line (a tool's output of several MB) must not keep the buffers it needed, its own
// size or more, for the rest of the program's life: neither the line carried across chunks nor
// a field decoded from its escapes.
TEST(AggregationLimits, AHugeLineLeavesNoLargeBuffersBehind) {
  TranscriptReader reader;
  TranscriptReader::Progress progress;
  const std::string small = R"({"cwd":"/w/app",)" + ts(t0) + "}";
  reader.handleLine(progress, small);
  const std::size_t before = heapInUse();
  reader.handleLine(progress,
                    R"({"content":")" + std::string(std::size_t{6} << 20, 'x') + R"(",)" + ts(t0 + 1000) + "}");
  reader.handleLine(progress, "{" + ts(t0 + 2000) + "}");
  const std::size_t after = heapInUse();
  EXPECT_LT(after, before + (std::size_t{4} << 20)) << "bytes still held after the huge line: " << after - before;
  // Both gaps count: the huge line, and the line after it, were read whole.
  EXPECT_EQ(progress.counted.intervals.size(), 2U);

  // 3.5 MB decoded from a field's escapes.
  std::string escaped;
  for (int i = 0; i < 3'500'000; ++i) escaped += "\\n";
  const std::size_t beforeEscaped = heapInUse();
  reader.handleLine(progress, R"({"timestamp":")" + escaped + "\"}");
  reader.handleLine(progress, small);
  EXPECT_LT(heapInUse(), beforeEscaped + (std::size_t{1} << 20));

  // The same through the chunked read, where the huge line is carried across chunks.
  TempDir dir;
  const std::string content = small + "\n{\"content\":\"" + std::string(std::size_t{6} << 20, 'x') + "\"," +
                              ts(t0 + 1000) + "}\n{" + ts(t0 + 2000) + "}\n";
  const auto path = dir.write("t.jsonl", content);
  TranscriptReader chunked;
  TranscriptReader::Progress read;
  std::optional<DayAggregate> tail;
  const std::size_t beforeRead = heapInUse();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(chunked.read(fd.get(), content.size(), read, tail));
  EXPECT_LT(heapInUse(), beforeRead + (std::size_t{4} << 20));
  EXPECT_EQ(read.counted.intervals.size(), 2U);
}

TEST(AggregationLimits, LinesSpanningChunksAreWhole) {
  // Lines of 300 kB put several chunk boundaries inside lines.
  std::string content;
  std::string pad(300'000, 'p');
  for (int i = 0; i < 12; ++i) {
    content += "{" + ts(t0 + i) + R"(,"pad":")" + pad + R"(","message":{"usage":{"input_tokens":1}}})" + "\n";
  }
  DayAggregate a = aggregateBytes(content);
  EXPECT_EQ(a.tokensToday, 12);
  EXPECT_EQ(a.activeMsToday, 11);
}

// Lines may end in CR alone. Looking for the LF first and only then for a CR before it costs,
// for every CR-ended line, a search through the rest of the chunk: a file of short CR-ended
// lines then takes time growing with the square of the chunk size, and holds up the scan.
TEST(AggregationLimits, LinesEndedByCarriageReturnsAloneAreReadAsFastAsLineFeeds) {
  const std::size_t size = std::size_t{4} << 20;
  auto timedRead = [&](char terminator) {
    auto result = readBytes(std::string(size, terminator));
    EXPECT_EQ(result.progress.offset, size);
    return result.took;
  };
  const auto lf = timedRead('\n');
  const auto cr = timedRead('\r');
  EXPECT_LT(cr, 3 * lf + std::chrono::seconds(1)) << "CR: " << std::chrono::duration<double>(cr).count()
                                                  << " s, LF: " << std::chrono::duration<double>(lf).count() << " s";
}

// Entries that go back in time leave intervals that belong before those already found. Putting
// each one in its place in a sorted array moves all the later ones: a file whose pairs of
// entries run backwards takes time growing with the square of its length.
TEST(AggregationLimits, IntervalsFoundInReverseOrderAreCountedAsFastAsInOrder) {
  constexpr std::int64_t kPairs = 200'000;
  auto timedRead = [&](bool backwards) {
    std::string content;
    for (std::int64_t k = 0; k < kPairs; ++k) {
      const std::int64_t t = backwards ? t0 + 2 * (kPairs - k) : t0 + 2 * k;
      content += "{" + ts(t) + "}\n{" + ts(t + 1) + "}\n";
    }
    auto result = readBytes(content);
    EXPECT_GE(result.progress.counted.activeMsToday, kPairs);
    return result.took;
  };
  const auto forwards = timedRead(false);
  const auto backwards = timedRead(true);
  EXPECT_LT(backwards, 6 * forwards + std::chrono::milliseconds(200))
      << "backwards: " << std::chrono::duration<double>(backwards).count()
      << " s, forwards: " << std::chrono::duration<double>(forwards).count() << " s";
}

// A line still being written may be cut anywhere, also inside a multi-byte character. Until
// its terminator comes it does not count, so the complete lines before it must still count.
TEST(AggregationLimits, ALastLineCutInsideACharacterLeavesTheCompleteLines) {
  const std::string complete =
      R"({"cwd":"/w/app",)" + ts(t0) +
      R"(,"message":{"model":"claude-opus-4-1","usage":{"input_tokens":10,"output_tokens":5}}})" + "\n";
  DayAggregate whole = aggregateBytes(complete);
  ASSERT_EQ(whole.cwd, "/w/app");
  // "é" is C3 A9: the writer has put down only its first byte so far.
  DayAggregate cut = aggregateBytes(complete + "{" + ts(t0 + 1000) + R"(,"message":{"content":"caf)" + "\xC3");
  EXPECT_EQ(cut.cwd, whole.cwd);
  EXPECT_EQ(cut.model, whole.model);
  EXPECT_EQ(cut.tokensToday, whole.tokensToday);
}

}  // namespace
}  // namespace lumivane
