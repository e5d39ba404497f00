// The rescan of a transcript tree: which files count, the newest file and the window, merging
// over files (copies counted once), naming, the cache and what each scan reads.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "SessionTestSupport.h"
#include "session/TranscriptScan.h"
#include "testsupport/Privileges.h"

namespace lumivane {
namespace {

using test::entry;
using test::ManualClock;
using test::ScopedEnv;
using test::ScopedTZ;
using test::setMtime;
using test::TempDir;

constexpr std::int64_t day = 1781481600000;  // 2026-06-15T00:00Z
constexpr std::int64_t noon = day + 12 * 3600 * 1000;

class Scan : public testing::Test {
 protected:
  // Writes a transcript below the root, modified at `mtimeMs`.
  std::filesystem::path put(const std::string& relative, const std::string& content, std::int64_t mtimeMs) {
    auto path = dir_.write("projects/" + relative, content);
    setMtime(path, mtimeMs);
    return path;
  }
  void append(const std::filesystem::path& path, const std::string& content, std::int64_t mtimeMs) {
    std::ofstream(path, std::ios::app | std::ios::binary) << content;
    setMtime(path, mtimeMs);
  }
  std::optional<SessionInfo> scan(double window = 60) { return scanner_.scan(window, clock_); }

  // Naming a project runs git, which reads the user's git configuration: not the real one.
  test::TempHome home_;
  ScopedTZ tz_{"UTC0"};
  TempDir dir_;
  ManualClock clock_{noon};
  TranscriptScan scanner_{dir_.path() / "projects"};
};

TEST_F(Scan, NothingToScanIsAbsent) {
  EXPECT_EQ(scan(), std::nullopt);  // no root
  std::filesystem::create_directories(dir_.path() / "projects" / "p");
  EXPECT_EQ(scan(), std::nullopt);  // no transcripts
}

TEST_F(Scan, PublishesTheNewestTranscriptsSession) {
  put("-Users-alice-code-webapp/a.jsonl", entry(noon - 2000, 10, 5) + "\n" + entry(noon - 1000, 1, 1) + "\n",
      noon - 1000);
  auto info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->projectName, "webapp");
  EXPECT_EQ(info->model, "Opus 4.1");
  EXPECT_EQ(info->totalTokens, 17);
  // 1000 ms between the entries plus the trailing 1000 ms up to now.
  EXPECT_EQ(info->startEpochMs, noon - 2000);
  EXPECT_EQ(info->lastModified, WallTime{} + std::chrono::milliseconds(noon - 1000));
}

TEST_F(Scan, TheWindowDecidesAndAnInactiveScanKeepsTheCache) {
  put("p/a.jsonl", entry(noon - 60000, 1, 1) + "\n", noon - 60000);
  EXPECT_TRUE(scan(60));  // an age equal to the window counts
  ASSERT_EQ(scanner_.aggregateCache.size(), 1u);
  std::filesystem::remove(dir_.path() / "projects/p/a.jsonl");
  put("p/b.jsonl", entry(noon - 60001, 1, 1) + "\n", noon - 60001);
  EXPECT_EQ(scan(60), std::nullopt);
  EXPECT_EQ(scanner_.aggregateCache.size(), 1u);  // left as it was, the vanished file included
  EXPECT_EQ(scanner_.aggregateCache.count((dir_.path() / "projects/p/a.jsonl").string()), 1u);
  EXPECT_TRUE(scan(61));
  EXPECT_EQ(scanner_.aggregateCache.count((dir_.path() / "projects/p/a.jsonl").string()), 0u);
}

// The window may be any number of seconds. An age exactly equal to it still counts as active,
// also when the two dates are not a whole number of seconds apart: the age must be taken from
// the exact difference of the dates, not from each date rounded to a double on its own.
TEST_F(Scan, AnAgeEqualToAFractionalWindowCountsAsActive) {
  // Windows a double holds exactly, so that "equal" is beyond doubt.
  for (std::int64_t ageMs : {375, 60375, 299875}) {
    put("p/a.jsonl", entry(noon - ageMs, 1, 1) + "\n", noon - ageMs);
    EXPECT_TRUE(scan(static_cast<double>(ageMs) / 1000)) << "modified " << ageMs << " ms ago";
    EXPECT_EQ(scan(static_cast<double>(ageMs - 1) / 1000), std::nullopt) << "modified " << ageMs << " ms ago";
  }
}

TEST_F(Scan, OnlyVisibleJsonlFilesCount) {
  put("p/a.jsonl", entry(noon - 50000, 1, 0) + "\n", noon - 50000);
  for (const char* name : {"p/b.JSONL", "p/c.jsonl.bak", "p/d.json", "p/.e.jsonl", ".hidden/f.jsonl", "p/.git/g.jsonl",
                           "p/i.xjsonl", "p/jsonl"}) {
    put(name, entry(noon - 10, 100, 0) + "\n", noon - 10);
  }
  mkfifo((dir_.path() / "projects/p/fifo.jsonl").c_str(), 0600);  // must never be opened blocking
  std::filesystem::create_directories(dir_.path() / "outside");
  put("../outside/h.jsonl", entry(noon - 10, 100, 0) + "\n", noon - 10);
  std::filesystem::create_directory_symlink(dir_.path() / "outside", dir_.path() / "projects/link");
  auto info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 1);
  EXPECT_EQ(info->lastModified, WallTime{} + std::chrono::milliseconds(noon - 50000));
}

TEST_F(Scan, AnUnreadableDirectoryIsSkipped) {
  test::WithoutPermissionOverride asUser;
  if (!asUser.active()) GTEST_SKIP() << "permission bits cannot be made to apply to this process";
  put("open/a.jsonl", entry(noon - 10, 1, 0) + "\n", noon - 10);
  put("closed/b.jsonl", entry(noon - 10, 100, 0) + "\n", noon - 10);
  std::filesystem::permissions(dir_.path() / "projects/closed", std::filesystem::perms::none);
  auto info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 1);
}

// A transcript that could not be opened for want of descriptors, a limit shared with the
// user's other programs, must be read at the next scan: cached as unreadable, an earlier
// transcript of today would drop out of today's tokens until it changed.
TEST_F(Scan, AFileOpenedShortOfDescriptorsIsReadAgainNextTime) {
  put("p/a.jsonl", entry(noon - 10, 100, 0) + "\n", noon - 10);
  const std::vector<Candidate> found = findTranscripts((dir_.path() / "projects").string());
  ASSERT_EQ(found.size(), 1U);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  const std::int64_t whileShort = scanner_.aggregate(found[0], day).tokensToday;
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(whileShort, 0);
  EXPECT_EQ(scanner_.aggregate(found[0], day).tokensToday, 100);
}

// Bytes the thread `tid` has read so far, as the kernel counts them.
std::uint64_t bytesReadByThread(pid_t tid) {
  std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// A stop at quit asks a running scan to give up. Whatever the moment it comes (before the
// walk, inside a long read), what the scans after it find must be what a fresh scan finds: a
// file given up half way is not kept as read.
TEST_F(Scan, AStoppedScanKeepsNothingHalfReadForTheScansAfterIt) {
  put("p/old.jsonl", entry(noon - 9000, 5, 5) + "\n", noon - 9000);
  auto big = put("p/big.jsonl", entry(noon - 8000, 1, 1) + "\n", noon - 8000);
  ASSERT_TRUE(scan());

  scanner_.stopScans();
  const std::uint64_t before = scanner_.bytesRead;
  EXPECT_EQ(scan(), std::nullopt);
  EXPECT_EQ(scanner_.bytesRead, before) << "a stopped scan still read";
  scanner_.allowScans();

  // Rounds that grow the file by megabytes of lines, and stop the scan reading them once it
  // has read a few chunks: from the file's start (first round) and from where it stopped.
  std::string lines;
  for (int i = 0; i < 1 << 15; ++i) lines += entry(noon - 7000, 1, 0) + "\n";
  for (int round = 0; round < 3; ++round) {
    append(big, lines, noon - 6000 + round);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::optional<SessionInfo> stopped;
    std::thread scanning([&] {
      tid = static_cast<pid_t>(::gettid());
      stopped = scan();
      done = true;
    });
    while (tid == 0) std::this_thread::yield();
    const std::uint64_t start = bytesReadByThread(tid);
    while (bytesReadByThread(tid) < start + 4 * TranscriptReader::chunkBytes && !done) std::this_thread::yield();
    scanner_.stopScans();
    scanning.join();
    scanner_.allowScans();
    const auto fresh = scanOnce(dir_.path() / "projects", 60, clock_);
    ASSERT_TRUE(fresh);
    if (stopped) {
      EXPECT_EQ(stopped->totalTokens, fresh->totalTokens) << "round " << round;
    }
    const auto after = scan();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->totalTokens, fresh->totalTokens) << "round " << round;
    EXPECT_EQ(after->startEpochMs, fresh->startEpochMs) << "round " << round;
  }
}

// Another tool rewrites a transcript in place (same file, every line changed). Done between
// two scans, the next one sees it and reads the file again from its start; done while a scan
// is reading the file, the scan has read its first part as it was and the rest as it is now,
// and the scans after it must not take that mixture for the file and only read what follows.
TEST_F(Scan, ATranscriptRewrittenInPlaceIsReadAgainAlsoWhenThatHappensDuringTheRead) {
  constexpr int kLines = 1 << 16;
  std::string before;
  std::string rewritten;
  for (int i = 0; i < kLines; ++i) before += entry(noon - 7000, 1, 0) + "\n";
  // Lines of the same length, counting twice as much, and more of them.
  for (int i = 0; i < kLines + kLines / 4; ++i) rewritten += entry(noon - 7000, 2, 0) + "\n";
  auto overwrite = [&](const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t done = 0; done < rewritten.size();) {
      const ssize_t n = ::pwrite(fd, rewritten.data() + done, rewritten.size() - done, static_cast<off_t>(done));
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    setMtime(path, noon - 6000);
  };
  for (const bool duringTheRead : {false, true}) {
    SCOPED_TRACE(duringTheRead ? "rewritten during the read" : "rewritten between scans");
    TranscriptScan scanner(dir_.path() / "projects");
    auto path = put("p/a.jsonl", before, noon - 8000);
    if (!duringTheRead) {
      ASSERT_TRUE(scanner.scan(60, clock_));
      overwrite(path);
    } else {
      std::atomic<pid_t> tid{0};
      std::atomic<bool> done{false};
      std::thread scanning([&] {
        tid = static_cast<pid_t>(::gettid());
        (void)scanner.scan(60, clock_);
        done = true;
      });
      while (tid == 0) std::this_thread::yield();
      const std::uint64_t start = bytesReadByThread(tid);
      while (bytesReadByThread(tid) < start + 4 * TranscriptReader::chunkBytes && !done) std::this_thread::yield();
      const bool readingStill = !done;
      overwrite(path);
      scanning.join();
      if (!readingStill) GTEST_SKIP() << "the scan ended before the file could be rewritten under it";
    }
    const auto after = scanner.scan(60, clock_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->totalTokens, 2 * (kLines + kLines / 4));
    std::filesystem::remove(path);
  }
}

// An active transcript is appended to all the time, also while a scan reads it from its start,
// and that cannot be told from a rewrite under the read. It may cost one more whole read, but
// not one at every scan: a transcript of some GB would keep a core busy.
TEST_F(Scan, ATranscriptAppendedToUnderEveryReadIsReadWholeAtMostTwice) {
  std::string content;
  for (int i = 0; i < (1 << 16); ++i) content += entry(noon - 7000, 1, 0) + "\n";
  auto path = put("p/a.jsonl", content, noon - 8000);
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> appended{0};
  std::thread writer([&] {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    const std::string line = entry(noon - 6000, 1, 0) + "\n";
    while (!stop) {
      out << line << std::flush;
      ++appended;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // a busy session's pace, roughly
    }
  });
  ASSERT_TRUE(scan());
  ASSERT_TRUE(scan());
  const std::uint64_t before = scanner_.bytesRead;
  const std::uint64_t size = std::filesystem::file_size(path);
  ASSERT_TRUE(scan());
  const std::uint64_t third = scanner_.bytesRead - before;
  stop = true;
  writer.join();
  EXPECT_LT(third, size / 4) << "the third scan read the transcript whole again";
  auto settled = scan();
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->totalTokens, (1 << 16) + appended.load());
}

TEST_F(Scan, EqualDatesKeepTheFirstFoundAsNewest) {
  put("one/a.jsonl",
      R"({"cwd":"/w/first"})"
      "\n",
      noon - 10);
  put("two/b.jsonl",
      R"({"cwd":"/w/second"})"
      "\n",
      noon - 10);
  auto order = findTranscripts((dir_.path() / "projects").string());
  ASSERT_EQ(order.size(), 2u);
  auto info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->projectName, order[0].path.find("one") != std::string::npos ? "first" : "second");
}

TEST_F(Scan, NamesTheProject) {
  struct Row {
    const char* file;
    const char* content;
    const char* project;
  };
  const Row rows[] = {{"-Users-alice-code-webapp/a.jsonl", "{}\n", "webapp"},
                      {"direct.jsonl", "{}\n", "projects"},
                      {"-x-y/c.jsonl",
                       R"({"cwd":"/nonexistent/dir/api"})"
                       "\n",
                       "api"}};
  std::int64_t t = noon - 1000;
  for (const auto& row : rows) {
    put(row.file, row.content, ++t);
    auto info = scan();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->projectName, row.project) << row.file;
  }
}

// A date far ahead (a clock gone wrong, an unpacked archive) can lie beyond what a
// nanosecond clock holds. Such a transcript is still the newest, and a date in the future
// counts as active.
TEST_F(Scan, ATranscriptDatedBeyondTheNanosecondRangeIsStillTheNewest) {
  constexpr std::int64_t year2300 = 10413792000000;  // 2300-01-01T00:00Z
  put("-w-older/a.jsonl",
      R"({"cwd":"/nonexistent/older"})"
      "\n",
      noon - 10000);
  auto future = put("-w-future/b.jsonl",
                    R"({"cwd":"/nonexistent/future"})"
                    "\n",
                    year2300);
  struct stat st {};
  ASSERT_EQ(::stat(future.c_str(), &st), 0);
  if (st.st_mtim.tv_sec != year2300 / 1000) GTEST_SKIP() << "the file system cannot hold the date";
  auto info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->projectName, "future");
  EXPECT_GT(info->lastModified, clock_.now());
}

TEST_F(Scan, TrailingGapRule) {
  const std::pair<std::int64_t, std::int64_t> rows[] = {
      {noon - 300000, 300000}, {noon - 300001, 0}, {noon, 0}, {noon + 5000, 0}};
  std::int64_t mtime = noon - 100;
  for (auto [last, added] : rows) {
    put("p/a.jsonl", entry(last, 1, 1) + "\n", ++mtime);  // a new date, or the cache would answer
    auto info = scan();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->startEpochMs, noon - added) << last;
  }
}

TEST_F(Scan, AllTranscriptsOfTodayAddUp) {
  put("a/1.jsonl", entry(noon - 9000, 1, 1) + "\n" + entry(noon - 8000, 1, 1) + "\n", noon - 8000);
  put("b/2.jsonl", entry(noon - 7500, 10, 0) + "\n" + entry(noon - 7000, 10, 0) + "\n", noon - 7000);
  put("c/3.jsonl",
      R"({"cwd":"/w/current"})"
      "\n" +
          entry(noon - 100, 100, 0) + "\n",
      noon - 100);
  auto info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->projectName, "current");
  EXPECT_EQ(info->totalTokens, 4 + 20 + 100);
  // Parallel files both count: 1000 + 500, plus the newest's trailing 100.
  EXPECT_EQ(info->startEpochMs, noon - 1600);
}

TEST_F(Scan, ACopiedResumeCountsItsHistoryOnce) {
  std::string history = entry(noon - 60000, 100, 10, "msg_a", "req_a") + "\n" +
                        entry(noon - 50000, 100, 20, "msg_a", "req_a") + "\n" +
                        entry(noon - 40000, 200, 10, "msg_b", "req_b") + "\n";
  put("p/old.jsonl", history, noon - 40000);
  put("p/resumed.jsonl", history + entry(noon - 30000, 300, 5, "msg_c", "req_c") + "\n", noon - 30000);
  auto info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 120 + 210 + 305);
  // Intervals 10 s + 10 s (shared) + 10 s (new) + 30 s trailing.
  EXPECT_EQ(info->startEpochMs, noon - 60000);
}

TEST_F(Scan, MidnightStartsAFreshDay) {
  auto path = put("p/a.jsonl", entry(day - 2000, 50, 0) + "\n" + entry(day - 1000, 50, 0) + "\n", day - 1000);
  clock_.set(day - 500);
  auto before = scan();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->totalTokens, 100);
  append(path, entry(day + 1000, 7, 0) + "\n", day + 1000);
  clock_.set(day + 1500);
  auto after = scan();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->totalTokens, 7);
  EXPECT_EQ(after->startEpochMs, day + 1000);  // only the trailing 500 ms: yesterday's gap is gone
}

TEST_F(Scan, AGrownFileIsReadFromWhereItStopped) {
  std::string first = entry(noon - 5000, 1, 1) + "\n";
  auto path = put("p/a.jsonl", first, noon - 5000);
  ASSERT_TRUE(scan());
  EXPECT_EQ(scanner_.bytesRead, first.size());

  std::string more = entry(noon - 4000, 2, 2) + "\n";
  append(path, more, noon - 4000);
  auto info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(scanner_.bytesRead, first.size() + more.size());
  EXPECT_EQ(info->totalTokens, 6);

  // Unchanged: nothing read. Rewritten in place: read again from the start.
  ASSERT_TRUE(scan());
  EXPECT_EQ(scanner_.bytesRead, first.size() + more.size());
  std::string rewritten = entry(noon - 3000, 9, 9) + "\n" + entry(noon - 3000, 9, 9) + "\n";
  std::ofstream(path, std::ios::trunc | std::ios::binary) << rewritten;
  setMtime(path, noon - 3000);
  info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 36);
  EXPECT_EQ(scanner_.bytesRead, first.size() + more.size() + rewritten.size());
}

// What a grown file must still hold to be continued is taken from the bytes read, which come
// a chunk at a time: the last complete line may end anywhere in a chunk, just past its start
// included, and a file may start shorter than what is kept of its start. Each growth must
// cost only the new bytes and what followed the last complete line.
TEST_F(Scan, AGrownFileIsContinuedWhereverItsLastCompleteLineEnded) {
  const std::size_t chunk = TranscriptReader::chunkBytes;
  // A valid line of exactly `bytes` bytes, its terminator included.
  auto filler = [](std::size_t bytes) { return R"({"f":")" + std::string(bytes - 9, 'x') + "\"}\n"; };
  const std::string line = entry(noon - 5000, 1, 0) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // appended one after another, a scan after each
  };
  const std::vector<Case> cases = {
      {"a first line shorter than what is kept of the start", {"{}\n", line, line}},
      {"a last line ending just past a chunk's start", {filler(chunk - 40) + filler(50), line, line}},
      {"a last line ending just before a chunk's end", {filler(chunk - 10), line, line}},
      {"a line cut across a chunk's end", {filler(chunk - 30) + line.substr(0, 50), line.substr(50), line}},
      {"lines ending in CR LF", {filler(chunk - 20) + "\r\n" + filler(30), "\r\n" + line, line}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptScan scanner(dir_.path() / "projects");
    auto path = put("p/a.jsonl", "", noon - 6000);
    std::string content;
    for (std::size_t step = 0; step < c.steps.size(); ++step) {
      const std::size_t committed =
          content.find_last_of("\r\n") == std::string::npos ? 0 : content.find_last_of("\r\n") + 1;
      content += c.steps[step];
      append(path, c.steps[step], noon - 5000 + static_cast<std::int64_t>(step));
      const std::uint64_t before = scanner.bytesRead;
      ASSERT_TRUE(scanner.scan(60, clock_));
      EXPECT_EQ(scanner.bytesRead - before, content.size() - committed) << "step " << step;
    }
    std::filesystem::remove(path);
  }
}

// A file written out again with its beginning unchanged and more after it (a session's history
// rewritten) is read from the start: only what it holds now counts, not what it held before.
TEST_F(Scan, ARewriteKeepingTheFirstLineThatGrowsIsReadAgain) {
  const std::string head = entry(noon - 5000, 1, 1) + "\n";
  auto path = put("p/a.jsonl", head + entry(noon - 4000, 2, 2) + "\n", noon - 4000);
  auto info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 6);
  std::ofstream(path, std::ios::trunc | std::ios::binary)
      << head + entry(noon - 4000, 7, 7) + "\n" + entry(noon - 3000, 1, 0) + "\n";
  setMtime(path, noon - 3000);
  info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 2 + 14 + 1);
}

TEST_F(Scan, FilesLastWrittenBeforeTodayAreNotRead) {
  put("p/yesterday.jsonl", entry(day - 5000, 1000, 0) + "\n", day - 4000);
  // Last written at the day's first instant: written today, so read.
  auto midnight = put("p/midnight.jsonl", entry(day, 20, 0) + "\n", day);
  auto current = put("p/today.jsonl", entry(noon - 10, 1, 0) + "\n", noon - 10);
  auto info = scan();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 21);
  EXPECT_EQ(scanner_.bytesRead, std::filesystem::file_size(current) + std::filesystem::file_size(midnight));
}

// The merge takes the biggest summary as it stands and folds the others into it; it must
// equal counting every response (with its largest total) and every interval once over all.
TEST(MergeSummaries, CountsEachResponseAndIntervalOnceOverAllFiles) {
  std::mt19937_64 rng(7);
  auto below = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  TranscriptReader reader;
  for (int round = 0; round < 300; ++round) {
    std::vector<DayAggregate> summaries(1 + below(5));
    for (auto& summary : summaries) {
      TranscriptReader::Progress progress;
      progress.dayStartMs = day;
      std::int64_t time = noon + below(4) * 1000;
      for (auto lines = below(round % 3 == 0 ? 60 : 8); lines > 0; --lines) {
        // Few distinct ids and times, so that files share responses and intervals.
        time += below(3) * 1000;
        std::string id = below(4) ? "msg_" + std::to_string(below(6)) : "";
        std::string request = below(4) ? "req_" + std::to_string(below(3)) : "";
        reader.handleLine(progress, entry(time, below(round % 50 == 0 ? INT64_MAX : 100), below(100), id, request));
      }
      finishAggregate(progress.counted);
      summary = progress.counted;
    }
    std::vector<const DayAggregate*> pointers;
    std::map<std::string, std::int64_t> responses;
    std::set<ActiveInterval> intervals;
    WideSum tokens = 0, active = 0;
    for (const auto& summary : summaries) {
      pointers.push_back(&summary);
      tokens += summary.unkeyedTokens;
      for (const auto& [key, count] : summary.responseTokens) {
        auto [it, inserted] = responses.try_emplace(key, count);
        if (!inserted) it->second = std::max(it->second, count);
      }
      intervals.insert(summary.intervals.begin(), summary.intervals.end());
    }
    for (const auto& [key, count] : responses) tokens += count;
    for (const auto& interval : intervals) active += interval.endMs - interval.startMs;
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(mergeSummaries(pointers), (MergedTotals{clampToInt64(tokens), clampToInt64(active)}));
  }
}

TEST(ProjectsRoot, FollowsClaudeConfigDir) {
  test::TempHome home;
  EXPECT_EQ(projectsURL(), home.home() / ".claude" / "projects");
  {
    ScopedEnv empty("CLAUDE_CONFIG_DIR", "");
    EXPECT_EQ(projectsURL(), home.home() / ".claude" / "projects");
  }
  ScopedEnv set("CLAUDE_CONFIG_DIR", "/opt/claude");
  EXPECT_EQ(projectsURL(), std::filesystem::path("/opt/claude/projects"));
}

}  // namespace
}  // namespace lumivane
