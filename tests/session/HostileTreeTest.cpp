// Scans of transcript trees that fight back: files that change under the scan, directories
// that cannot be read, links that loop, special files with transcript names, a gigabyte on
// one line, tens of thousands of files, names that are not UTF-8, a config dir that is a file.
// Each scan must finish, publish a value that makes sense, and stay within bounded memory.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <simdjson.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "SessionTestSupport.h"
#include "discord/Payload.h"
#include "session/InotifyEventSource.h"
#include "session/TranscriptScan.h"
#include "support/SerialQueue.h"
#include "support/UniqueFd.h"
#include "testsupport/Privileges.h"
#include "testsupport/ProcessStats.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::entry;
using test::ManualClock;
using test::ScopedEnv;
using test::ScopedTZ;
using test::setMtime;
using test::TempDir;

constexpr std::uint64_t kMemoryBound = 96U << 20U;
constexpr double kAlwaysActive = 1e12;

bool isValidUTF8(const std::string& text) { return simdjson::validate_utf8(text.data(), text.size()); }

// What any published session must satisfy, whatever the tree looked like.
void expectSane(const SessionInfo& info, std::int64_t nowMs) {
  EXPECT_FALSE(info.projectName.empty());
  EXPECT_TRUE(isValidUTF8(info.projectName)) << info.projectName;
  if (info.model) {
    EXPECT_TRUE(isValidUTF8(*info.model));
  }
  EXPECT_GE(info.totalTokens, 0);
  EXPECT_LE(info.startEpochMs, nowMs);
  // And it can go to Discord.
  RichPresence presence;
  presence.name = info.model.value_or("lumivane");
  presence.details = "Working on: " + info.projectName;
  EXPECT_TRUE(encode(presence)) << "the activity for this session cannot be encoded";
}

class HostileTree : public testing::Test {
 protected:
  std::filesystem::path root() const { return dir_.path() / "projects"; }
  std::filesystem::path put(const std::string& relative, const std::string& content, std::int64_t mtimeMs) {
    auto path = dir_.write("projects/" + relative, content);
    setMtime(path, mtimeMs);
    return path;
  }
  // One scan, on a thread of its own so that a scan that hangs fails the test instead of
  // holding it forever.
  std::optional<SessionInfo> boundedScan(TranscriptScan& scanner, double window = kAlwaysActive) {
    std::packaged_task<std::optional<SessionInfo>()> task([&] { return scanner.scan(window, clock_); });
    auto result = task.get_future();
    std::thread thread(std::move(task));
    if (result.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the scan did not finish";
      std::fflush(nullptr);
      std::_Exit(1);  // the thread still uses this fixture
    }
    thread.join();
    auto info = result.get();
    if (info) {
      expectSane(*info, clock_.ms());
    }
    return info;
  }

  ScopedTZ tz_{test::middayZone()};
  TempDir dir_;
  // The real time: the files get real modification dates.
  ManualClock clock_{SystemClock::instance().nowMs()};
  TranscriptScan scanner_{root()};
};

// --- Files changing while scans run ----------------------------------------------------------

// A writer deletes, cuts short, replaces (by rename, and by a FIFO), appends and re-creates
// transcripts as fast as it can while scans run back to back. Every scan finishes with a sane
// value; once the writer stops, the next scan agrees with a scan that starts from nothing.
TEST_F(HostileTree, TranscriptsDeletedTruncatedOrReplacedDuringScans) {
  constexpr int kFiles = 12;
  const std::int64_t now = clock_.ms();
  std::vector<std::filesystem::path> paths;
  int serial = 0;
  // Lines differ near their end too (the tokens), as real ones do.
  auto lines = [&](int count) {
    std::string text;
    for (int i = 0; i < count; ++i, ++serial) {
      text += entry(now - 200'000 + serial % 100'000, serial % 997, 1, "m" + std::to_string(serial),
                    "r" + std::to_string(serial)) +
              "\n";
    }
    return text;
  };
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(put("-w-p" + std::to_string(i % 3) + "/s" + std::to_string(i) + ".jsonl", lines(100), now - 1000));
  }

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
      const auto& path = paths[random() % paths.size()];
      std::error_code ignored;
      switch (random() % 6) {
        case 0: std::filesystem::remove(path, ignored); break;
        case 1:
          if (std::filesystem::is_regular_file(path, ignored)) {
            std::filesystem::resize_file(path, std::filesystem::file_size(path, ignored) / 2, ignored);
          }
          break;
        case 2: {
          auto temp = path.string() + ".tmp";
          std::ofstream(temp, std::ios::binary) << lines(50);
          std::filesystem::rename(temp, path, ignored);
          break;
        }
        case 3:
          std::filesystem::remove(path, ignored);
          ::mkfifo(path.c_str(), 0600);
          break;
        default:
          if (!std::filesystem::is_fifo(path, ignored))
            std::ofstream(path, std::ios::app | std::ios::binary) << lines(5);
          break;
      }
      std::this_thread::yield();
    }
    writing = false;
  });
  int scans = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((writing || scans < 20) && std::chrono::steady_clock::now() < deadline) {
    (void)boundedScan(scanner_);
    ++scans;
  }
  writer.join();

  // Settled: give every file a date of its own so that no change hides behind an equal one.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (std::filesystem::is_regular_file(paths[i])) setMtime(paths[i], now - 500 + static_cast<std::int64_t>(i));
  }
  auto settled = boundedScan(scanner_);
  TranscriptScan fresh(root(), false);
  auto expected = fresh.scan(kAlwaysActive, clock_);
  EXPECT_EQ(settled, expected) << "after " << scans << " scans under change";
}

// --- Unreadable places -----------------------------------------------------------------------

TEST_F(HostileTree, UnreadableDirectoryAndTranscriptAreSkippedAlsoForRoot) {
  const std::int64_t now = clock_.ms();
  put("-w-open/a.jsonl", entry(now - 5000, 10, 5) + "\n", now - 5000);
  put("-w-locked/b.jsonl", entry(now - 1000, 1000, 0) + "\n", now - 1000);
  auto unreadable = put("-w-open/c.jsonl", entry(now - 3000, 100, 0) + "\n", now - 3000);
  std::filesystem::permissions(root() / "-w-locked", std::filesystem::perms::none);
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);

  std::optional<SessionInfo> info;
  bool ran = false;
  {
    test::WithoutPermissionOverride asUser;
    if ((ran = asUser.active())) info = scanner_.scan(kAlwaysActive, clock_);
  }
  std::filesystem::permissions(root() / "-w-locked", std::filesystem::perms::owner_all);
  if (!ran) GTEST_SKIP() << "permission bits cannot be made to apply to this process";

  // The locked directory is not seen at all; the unreadable transcript is the newest seen and
  // names the project, but counts nothing.
  ASSERT_TRUE(info);
  expectSane(*info, now);
  EXPECT_EQ(info->projectName, "open");
  EXPECT_EQ(info->totalTokens, 15);
  EXPECT_EQ(info->lastModified, WallTime{} + std::chrono::milliseconds(now - 3000));
}

// --- Links and special files -----------------------------------------------------------------

TEST_F(HostileTree, SymlinkLoopsAreNotFollowed) {
  const std::int64_t now = clock_.ms();
  auto real = put("-w-real/a.jsonl", entry(now - 1000, 2, 3) + "\n", now - 1000);
  std::filesystem::create_directory_symlink("..", root() / "-w-real" / "up");
  std::filesystem::create_directory_symlink(root(), root() / "-w-round");
  std::filesystem::create_symlink("self.jsonl", root() / "-w-real" / "self.jsonl");
  std::filesystem::create_symlink("../-w-real", root() / "-w-real" / "dir.jsonl");

  auto found = findTranscripts(root().string());
  std::vector<std::string> names;
  for (const auto& c : found) names.push_back(std::filesystem::path(c.path).filename().string());
  std::sort(names.begin(), names.end());
  // The looping link to itself takes part with the distant past; the link to a directory not.
  EXPECT_EQ(names, (std::vector<std::string>{"a.jsonl", "self.jsonl"}));
  auto info = boundedScan(scanner_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->projectName, "real");
  EXPECT_EQ(info->totalTokens, 5);

  // The file-event source does not follow them either.
  SerialQueue queue("test.scan");
  InotifyEventSource events;
  ASSERT_TRUE(events.start(root(), queue, [] {}));
  EXPECT_EQ(events.watchCount(), 2U);  // the root and -w-real
  events.stop();
}

TEST_F(HostileTree, FifoAndSocketNamedLikeTranscriptsAreNeverOpened) {
  const std::int64_t now = clock_.ms();
  put("-w-p/a.jsonl", entry(now - 5000, 4, 4) + "\n", now - 5000);
  auto fifo = root() / "-w-p" / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto socketPath = root() / "-w-p" / "sock.jsonl";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.string().size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // Both newer than the transcript: were they candidates, they would be the current one.
  setMtime(fifo, now - 100);
  setMtime(socketPath, now - 100);

  auto info = boundedScan(scanner_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 8);
  EXPECT_EQ(info->lastModified, WallTime{} + std::chrono::milliseconds(now - 5000));
}

// --- Size --------------------------------------------------------------------------------------

// A gigabyte on one line, as a sparse file: read in bounded memory and skipped, with the
// entries around it still counted; appending later reads only what was appended.
TEST_F(HostileTree, AGigabyteLineIsSkippedInBoundedMemory) {
  const std::int64_t now = clock_.ms();
  auto path = put("-w-big/s.jsonl", entry(now - 3000, 1, 2) + "\n", now - 3000);
  const auto head = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, head + (std::uint64_t{1} << 30));
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << "\n" << entry(now - 2000, 3, 4) << "\n";
  }
  setMtime(path, now - 2000);

  const std::uint64_t peak = test::startPeakMeasure();
  auto info = boundedScan(scanner_);
  if (test::kPeakIsMeasurable) {
    EXPECT_LT(test::peakGrowthSince(peak), kMemoryBound);
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 10);

  const std::uint64_t readBefore = scanner_.bytesRead;
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << entry(now - 1000, 5, 0) << "\n";
  }
  setMtime(path, now - 1000);
  info = boundedScan(scanner_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 15);
  EXPECT_LT(scanner_.bytesRead - readBefore, 4096U);
}

// Lines just under the longest that is read, each a tool result of structured data (an array
// of small numbers): each is read in memory of about its own size, not the many times its size
// that a parser's document of it would take.
TEST_F(HostileTree, LinesOfStructuredDataAreReadInBoundedMemory) {
  const std::int64_t now = clock_.ms();
  std::string values;
  while (values.size() < TranscriptReader::maxLineBytes - 200) values += "1,";
  values += "1";
  std::string content;
  for (int i = 0; i < 3; ++i) {
    content +=
        R"({"timestamp":")" + test::iso(now - 3000 + i * 1000) + R"(","toolUseResult":{"values":[)" + values + "]}}\n";
  }
  content += entry(now - 500, 1, 2) + "\n";
  put("-w-data/s.jsonl", content, now - 500);

  const std::uint64_t peak = test::startPeakMeasure();
  auto info = boundedScan(scanner_);
  if (test::kPeakIsMeasurable) {
    EXPECT_LT(test::peakGrowthSince(peak), std::uint64_t{40} << 20);
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 3);
  EXPECT_LE(info->startEpochMs, now - 2500);  // every gap counts: the long lines were read whole
}

TEST_F(HostileTree, FiftyThousandEmptyFiles) {
  constexpr int kDirectories = 50;
  constexpr int kPerDirectory = 1000;
  const std::int64_t now = clock_.ms();
  for (int d = 0; d < kDirectories; ++d) {
    auto directory = root() / ("-w-d" + std::to_string(d));
    std::filesystem::create_directories(directory);
    for (int f = 0; f < kPerDirectory; ++f) {
      UniqueFd fd(::open((directory / (std::to_string(f) + ".jsonl")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd);
    }
  }
  put("-w-d7/newest.jsonl", entry(now - 10, 1, 1) + "\n", now + 60'000);

  const std::uint64_t peak = test::startPeakMeasure();
  auto info = boundedScan(scanner_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->projectName, "d7");
  EXPECT_EQ(info->totalTokens, 2);
  EXPECT_EQ(scanner_.aggregateCache.size(), std::size_t{kDirectories * kPerDirectory + 1});
  // Unchanged, the next scan reads nothing.
  const std::uint64_t readBefore = scanner_.bytesRead;
  EXPECT_EQ(boundedScan(scanner_), info);
  EXPECT_EQ(scanner_.bytesRead, readBefore);
  if (test::kPeakIsMeasurable) {
    EXPECT_LT(test::peakGrowthSince(peak), kMemoryBound);
  }

  // Gone again: the cache shrinks with the tree.
  for (int d = 0; d < kDirectories; ++d) {
    if (d != 7) std::filesystem::remove_all(root() / ("-w-d" + std::to_string(d)));
  }
  ASSERT_TRUE(boundedScan(scanner_));
  EXPECT_EQ(scanner_.aggregateCache.size(), std::size_t{kPerDirectory + 1});
}

// `depth` folders named `folder`, one in another, below the root, with `content` in a transcript
// at the bottom; `deepest` is the bottom folder. Made by descriptors: the whole path may be
// longer than the system takes.
void nestTranscript(const std::filesystem::path& top, int depth, const std::string& folder, const std::string& content,
                    UniqueFd& deepest) {
  std::filesystem::create_directories(top);
  deepest.reset(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(deepest);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(deepest.get(), folder.c_str(), 0700), 0);
    deepest.reset(::openat(deepest.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(deepest);
  }
  UniqueFd file(::openat(deepest.get(), "s.jsonl", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// The walk must not take a descriptor per level of nesting: a tree deeper than the descriptor
// limit would hide its transcripts, and while it is walked every other open (the Discord
// socket, git's pipes) fails.
TEST_F(HostileTree, DeepNestingDoesNotUseADescriptorPerLevel) {
  constexpr int kDepth = 300;
  UniqueFd level;
  ASSERT_NO_FATAL_FAILURE(nestTranscript(root(), kDepth, "d", entry(clock_.ms() - 1000, 4, 5) + "\n", level));
  level.reset();

  // Room for what is open now and a good margin, but not for one descriptor per level.
  const auto open = static_cast<rlim_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, open + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto found = findTranscripts(root().string());
  auto info = boundedScan(scanner_);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(found.size(), 1U);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 9);
}

// However deep the tree, a scan's memory must not grow with the square of its depth: twelve
// thousand one-letter folders are a path of 24 kB, and the walk should need about that much,
// not a full path kept for every level it is inside.
TEST_F(HostileTree, AVeryDeepTreeIsScannedInBoundedMemory) {
  constexpr int kDepth = 12'000;
  UniqueFd level;
  ASSERT_NO_FATAL_FAILURE(nestTranscript(root(), kDepth, "d", entry(clock_.ms() - 1000, 4, 5) + "\n", level));

  ::malloc_trim(0);  // so that memory freed by earlier tests does not hide the growth
  const std::uint64_t peak = test::startPeakMeasure();
  auto info = boundedScan(scanner_);
  const std::uint64_t growth = test::peakGrowthSince(peak);

  // Taken down from the bottom: the whole path is too long for the usual removal.
  ASSERT_EQ(::unlinkat(level.get(), "s.jsonl", 0), 0);
  for (int i = 0; i < kDepth; ++i) {
    level.reset(::openat(level.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(level);
    ASSERT_EQ(::unlinkat(level.get(), "d", AT_REMOVEDIR), 0);
  }

  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 9);
  if (test::kPeakIsMeasurable) {
    EXPECT_LT(growth, kMemoryBound);
  }
}

// Directories closed to stay within the budget and opened again later must give the same files
// in the same order (the first found wins a tie for the newest) as a walk that keeps all open.
TEST_F(HostileTree, AWalkOnAFewDescriptorsFindsWhatAWalkOnManyFinds) {
  std::mt19937 random(77);
  std::vector<std::filesystem::path> dirs{root()};
  std::filesystem::create_directories(root());
  for (int i = 0; i < 400; ++i) {
    const auto& parent = dirs[random() % dirs.size()];
    const auto name = std::to_string(i);
    switch (random() % 5) {
      case 0:
      case 1:
        dirs.push_back(parent / ("d" + name));
        std::filesystem::create_directory(dirs.back());
        break;
      case 2: std::filesystem::create_directory(parent / (".hidden" + name)); break;
      case 3: std::filesystem::create_directory_symlink(root(), parent / ("link" + name)); break;
      default: std::ofstream(parent / (name + ".jsonl")) << "{}\n"; break;
    }
  }
  // A few files deep down, below a chain longer than any budget.
  auto deep = dirs.back();
  for (int i = 0; i < 40; ++i) deep /= "c";
  std::filesystem::create_directories(deep);
  std::ofstream(deep / "deep.jsonl") << "{}\n";
  std::ofstream(deep.parent_path() / "beside.jsonl") << "{}\n";

  auto paths = [](const std::vector<Candidate>& found) {
    std::vector<std::string> out;
    for (const auto& c : found) out.push_back(c.path);
    return out;
  };
  const auto all = paths(findTranscripts(root().string(), 1000));
  ASSERT_GT(all.size(), 50U);
  // And it keeps to its budget: with no more descriptors to be had than the budget and the
  // few the walk needs while it goes from one folder to the next, it still finds every file.
  const auto open = static_cast<rlim_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (std::size_t budget : {2, 3, 5, 16}) {
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, open + budget + 3);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto found = paths(findTranscripts(root().string(), budget));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(found, all) << "with " << budget << " open at most";
  }
}

// Removes everything below `dir`, by descriptors: the paths here are longer than the limit.
void removeBelow(int dir) {
  DIR* stream = ::fdopendir(::dup(dir));
  ASSERT_NE(stream, nullptr);
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, entry->d_type == DT_DIR);
  }
  ::closedir(stream);
  for (const auto& [name, isDirectory] : entries) {
    if (isDirectory) {
      UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ASSERT_TRUE(child);
      removeBelow(child.get());
    }
    ASSERT_EQ(::unlinkat(dir, name.c_str(), isDirectory ? AT_REMOVEDIR : 0), 0) << name;
  }
}

// A deep folder with, at every level, a side branch deeper than the walk keeps open: coming
// back from each branch, the walk must not open the whole way down again from the root, which
// makes a walk on a few descriptors take time growing with the square of the depth while a walk
// holding every level open takes time in step with the tree's size.
TEST_F(HostileTree, AWalkOnAFewDescriptorsIsNotFarSlowerOnADeepBranchyTree) {
  constexpr int kDepth = 3000;
  constexpr int kBranch = 20;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < rlim_t{kDepth + kBranch + 256})
    GTEST_SKIP() << "the walk holding every level open needs more descriptors than allowed";
  rlimit raised = saved;
  raised.rlim_cur = std::max<rlim_t>(saved.rlim_cur, kDepth + kBranch + 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  std::filesystem::create_directories(root());
  UniqueFd top(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  // However the test ends: the tree goes first, while the raised limit still holds, as the
  // removal keeps a descriptor open per level; then the limit is put back.
  struct Restore {
    int top;
    rlimit saved;
    ~Restore() {
      removeBelow(top);
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
  } restore{top.get(), saved};
  UniqueFd level(::dup(top.get()));
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(level.get(), "b", 0700), 0);
    UniqueFd branch(::openat(level.get(), "b", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int j = 0; j < kBranch; ++j) {
      ASSERT_EQ(::mkdirat(branch.get(), "b", 0700), 0);
      branch.reset(::openat(branch.get(), "b", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(branch);
    }
    ASSERT_EQ(::mkdirat(level.get(), "d", 0700), 0);
    level.reset(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(level);
  }
  UniqueFd file(::openat(level.get(), "s.jsonl", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  file.reset();
  level.reset();

  auto timed = [&](std::size_t budget) {
    const auto start = std::chrono::steady_clock::now();
    const auto found = findTranscripts(root().string(), budget);
    EXPECT_EQ(found.size(), 1U) << "with " << budget << " open at most";
    return std::chrono::steady_clock::now() - start;
  };
  const auto many = timed(kDepth + kBranch + 16);
  const auto few = timed(16);

  EXPECT_LT(few, 3 * many + 1s) << "16 open: " << std::chrono::duration<double>(few).count()
                                << " s, all open: " << std::chrono::duration<double>(many).count() << " s";
}

// The walk finds a transcript by names relative to its open directories, so a path longer than
// the system's path limit is found; it must then be read too, not counted as an empty file
// while it names the session.
TEST_F(HostileTree, ATranscriptBeyondThePathLimitIsReadAsWellAsFound) {
  UniqueFd level;
  ASSERT_NO_FATAL_FAILURE(
      nestTranscript(root(), 25, std::string(200, 'n'), entry(clock_.ms() - 1000, 4, 5) + "\n", level));
  level.reset();

  auto found = findTranscripts(root().string());
  ASSERT_EQ(found.size(), 1U);
  ASSERT_GT(found[0].path.size(), std::size_t{PATH_MAX});
  auto info = boundedScan(scanner_);
  UniqueFd top(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  removeBelow(top.get());  // the temp dir's own removal goes by whole paths
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 9);
  EXPECT_EQ(info->model, "Opus 4.1");
}

// --- Names and places --------------------------------------------------------------------------

TEST_F(HostileTree, NamesThatAreNotUTF8GiveAProjectNameThatIs) {
  const std::int64_t now = clock_.ms();
  // Latin-1 bytes and a stray continuation byte, in the folder and in the file name.
  put("-home-caf\xe9-\xff\x80proj/\xfe.jsonl", entry(now - 1000, 6, 1) + "\n", now - 1000);
  auto info = boundedScan(scanner_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->totalTokens, 7);
  // Each ill-formed byte stands as one replacement character.
  EXPECT_EQ(info->projectName, "\xEF\xBF\xBD\xEF\xBF\xBDproj");
}

TEST_F(HostileTree, ClaudeConfigDirThatIsAFileGivesNoSession) {
  auto file = dir_.write("config-file", "not a directory\n");
  ScopedEnv env("CLAUDE_CONFIG_DIR", file.string());
  ASSERT_EQ(projectsURL(), file / "projects");
  TranscriptScan scanner(projectsURL());
  EXPECT_EQ(boundedScan(scanner), std::nullopt);

  // The file-event source waits on the nearest directory, without error.
  SerialQueue queue("test.scan");
  InotifyEventSource events;
  EXPECT_TRUE(events.start(projectsURL(), queue, [] {}));
  EXPECT_EQ(events.watchCount(), 1U);
  events.stop();
}

}  // namespace
}  // namespace lumivane
