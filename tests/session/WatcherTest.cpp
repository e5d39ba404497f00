// The watcher on virtual time with a hand-fired event source: the first scan, the 5-second
// timer, folding of file events, publication only of changed values, stop and restart. Then
// for real: inotify, threads and the system clock, and a tree whose file system stops answering.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "SessionTestSupport.h"
#include "session/ClaudeSessionWatcher.h"
#include "session/InotifyEventSource.h"
#include "support/SerialQueue.h"
#include "support/Threads.h"
#include "support/VirtualTime.h"

namespace lumivane {
namespace {

using test::entry;
using test::FakeFileEventSource;
using test::ScopedTZ;
using test::setMtime;
using test::TempDir;

class Watcher : public testing::Test {
 protected:
  Watcher() {
    ClaudeSessionWatcher::Options options;
    options.scanQueue = scanQueue_.get();
    options.clock = &time_;
    options.projectsRoot = dir_.path() / "projects";
    auto events = std::make_unique<FakeFileEventSource>();
    events_ = events.get();
    options.events = std::move(events);
    watcher_ = ClaudeSessionWatcher::create(*main_, std::move(options));
    subscription_ = watcher_->current().subscribe([this](const auto&) { ++notifications_; });
  }

  std::int64_t nowMs() const { return time_.nowMs(); }
  std::filesystem::path write(const std::string& content) {
    auto path = dir_.write("projects/-w-demo/a.jsonl", content);
    setMtime(path, nowMs());
    return path;
  }
  void append(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::app | std::ios::binary) << content;
    setMtime(path, nowMs());
  }

  ScopedTZ tz_{"UTC0"};
  TempDir dir_;
  VirtualTime time_;
  std::unique_ptr<Queue> main_ = time_.makeQueue("main");
  std::unique_ptr<Queue> scanQueue_ = time_.makeQueue("scan");
  FakeFileEventSource* events_ = nullptr;
  std::shared_ptr<ClaudeSessionWatcher> watcher_;
  int notifications_ = 0;  // 1 for the value at subscription
  Subscription subscription_;
};

TEST_F(Watcher, ScansAtStartThenEveryFiveSeconds) {
  write(entry(nowMs(), 1, 1) + "\n");
  watcher_->start();
  EXPECT_EQ(events_->starts, 1);
  time_.runPending();
  EXPECT_EQ(watcher_->scanCount(), 1);
  ASSERT_TRUE(watcher_->current().get());
  EXPECT_EQ(watcher_->current().get()->projectName, "demo");
  time_.advance(Millis(4999));
  EXPECT_EQ(watcher_->scanCount(), 1);
  time_.advance(Millis(1));
  EXPECT_EQ(watcher_->scanCount(), 2);
  time_.advance(Millis(10000));
  EXPECT_EQ(watcher_->scanCount(), 4);
}

TEST_F(Watcher, TheTimerAloneNoticesAgeingOutAndEqualResultsNotifyNobody) {
  write(entry(nowMs(), 1, 1) + "\n");
  watcher_->start();
  time_.runPending();
  ASSERT_TRUE(watcher_->current().get());
  EXPECT_EQ(notifications_, 2);
  time_.advance(Millis(60000));  // the tick at 60 s sees an age equal to the window
  EXPECT_TRUE(watcher_->current().get());
  EXPECT_EQ(notifications_, 2);  // twelve rescans, all equal
  time_.advance(Millis(5000));
  EXPECT_FALSE(watcher_->current().get());
  EXPECT_EQ(notifications_, 3);
}

TEST_F(Watcher, AChangedValueIsPublished) {
  auto path = write(entry(nowMs(), 1, 1) + "\n");
  watcher_->start();
  time_.runPending();
  time_.advance(Millis(2000));
  append(path, entry(nowMs(), 5, 5) + "\n");
  events_->fire();
  time_.runPending();
  ASSERT_TRUE(watcher_->current().get());
  EXPECT_EQ(watcher_->current().get()->totalTokens, 12);
  EXPECT_EQ(notifications_, 3);
}

TEST_F(Watcher, FileEventsAreDeliveredAtOnceThenFoldedOverOneSecond) {
  watcher_->start();
  time_.runPending();
  ASSERT_EQ(watcher_->scanCount(), 1);
  time_.advance(Millis(2000));
  events_->fire();
  time_.runPending();
  EXPECT_EQ(watcher_->scanCount(), 2);  // the first change after a quiet period: at once
  for (int i = 0; i < 99; ++i) {
    time_.advance(Millis(10));
    events_->fire();
  }
  time_.advance(Millis(2999 - time_.elapsedMs()));
  EXPECT_EQ(watcher_->scanCount(), 2);
  time_.advance(Millis(1));
  EXPECT_EQ(watcher_->scanCount(), 3);  // the burst: one scan, a second after the first
  time_.advance(Millis(10));
  events_->fire();  // folded too: the second runs from the burst's scan, not from the first one
  time_.advance(Millis(3999 - time_.elapsedMs()));
  EXPECT_EQ(watcher_->scanCount(), 3);
  time_.advance(Millis(1));
  EXPECT_EQ(watcher_->scanCount(), 4);
  time_.advance(Millis(4999 - time_.elapsedMs()));  // just before the first timer tick
  EXPECT_EQ(watcher_->scanCount(), 4);
  time_.advance(Millis(1500));
  events_->fire();
  time_.runPending();
  EXPECT_EQ(watcher_->scanCount(), 6);  // the tick, then a change after a quiet second: at once
}

TEST_F(Watcher, StopIsHarmlessAndEndsEventsAndTimer) {
  watcher_->stop();  // never started
  watcher_->start();
  watcher_->stop();
  watcher_->stop();
  EXPECT_EQ(events_->stops, 3);
  time_.runPending();
  EXPECT_EQ(watcher_->scanCount(), 1);  // the scan queued by start still runs
  events_->fire();
  time_.advance(Millis(20000));
  EXPECT_EQ(watcher_->scanCount(), 1);

  watcher_->start();  // a new cycle
  time_.advance(Millis(5000));
  EXPECT_EQ(watcher_->scanCount(), 3);

  watcher_->start();  // again, without a stop: still one timer
  time_.runPending();
  EXPECT_EQ(watcher_->scanCount(), 4);
  time_.advance(Millis(5000));
  EXPECT_EQ(watcher_->scanCount(), 5);
}

// At quit the main queue goes away soon after stop; a scan still running must not post to it.
TEST_F(Watcher, AScanFinishingAfterStopPublishesNothingUntilTheNextStart) {
  write(entry(nowMs(), 1, 1) + "\n");
  watcher_->start();
  watcher_->stop();
  time_.runPending();
  EXPECT_EQ(watcher_->scanCount(), 1);
  EXPECT_FALSE(watcher_->current().get());
  watcher_->start();
  time_.runPending();
  ASSERT_TRUE(watcher_->current().get());
  const int notified = notifications_;
  // Nor does a scan still queued when stop came: it gives up, and what was published stays.
  events_->fire();
  watcher_->stop();
  time_.runPending();
  EXPECT_EQ(watcher_->scanCount(), 3);
  EXPECT_TRUE(watcher_->current().get());
  EXPECT_EQ(notifications_, notified);
}

TEST_F(Watcher, TheActiveWindowAppliesFromTheNextScan) {
  write(entry(nowMs(), 1, 1) + "\n");
  watcher_->start();
  time_.runPending();
  time_.advance(Millis(2000));
  watcher_->setActiveWindowSeconds(1);
  time_.runPending();
  EXPECT_EQ(watcher_->scanCount(), 1);  // no scan of its own
  EXPECT_TRUE(watcher_->current().get());
  time_.advance(Millis(3000));
  EXPECT_FALSE(watcher_->current().get());
}

TEST_F(Watcher, QueuedWorkOutlivesTheWatcherHarmlessly) {
  watcher_->start();
  events_->fire();
  watcher_.reset();
  time_.advance(Millis(20000));
  EXPECT_EQ(time_.pendingCount(), 0u);
}

// The monotonic clock as a queue sees it when its work runs late: the process was stopped
// (Ctrl+Z in a terminal, a frozen session) or a scan blocked on a slow git.
class LateClock final : public Clock {
 public:
  explicit LateClock(const VirtualTime& time) : time_(time) {}
  [[nodiscard]] WallTime now() const override { return time_.now() + late; }
  [[nodiscard]] SteadyTime steadyNow() const override { return time_.steadyNow() + late; }
  Millis late{0};

 private:
  const VirtualTime& time_;
};

// Ticks missed while the queue could not run are one rescan when it runs again, as with a
// repeating timer: catching up on each of them would rescan the whole tree back to back,
// once per five seconds missed, with file changes waiting behind.
TEST(WatcherRunningLate, TicksMissedMeanwhileAreOneRescan) {
  TempDir dir;
  VirtualTime time;
  LateClock clock(time);
  auto main = time.makeQueue("main");
  auto scanQueue = time.makeQueue("scan");
  ClaudeSessionWatcher::Options options;
  options.scanQueue = scanQueue.get();
  options.clock = &clock;
  options.projectsRoot = dir.path() / "projects";
  options.events = std::make_unique<FakeFileEventSource>();
  auto watcher = ClaudeSessionWatcher::create(*main, std::move(options));
  watcher->start();
  time.runPending();
  time.advance(Millis(4000));
  ASSERT_EQ(watcher->scanCount(), 1);
  clock.late = Millis(600'000);  // ten minutes stopped, just before the first tick
  time.advance(Millis(1000));
  EXPECT_LE(watcher->scanCount(), 3);
  const int afterResume = watcher->scanCount();
  time.advance(Millis(5000));
  EXPECT_EQ(watcher->scanCount(), afterResume + 1);  // then every five seconds again
  watcher->stop();
}

TEST(RealWatcher, AFileAppendedInANewNestedDirectoryIsPublishedBeforeTheFirstRescan) {
  test::TempHome home;
  const auto root = home.home() / ".claude" / "projects";
  std::filesystem::create_directories(root);
  SerialQueue main("test.main");
  auto watcher = ClaudeSessionWatcher::create(main);
  ASSERT_EQ(watcher->projectsRoot(), root);

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<SessionInfo> seen;
  Subscription subscription;
  const auto started = std::chrono::steady_clock::now();
  main.sync([&] {
    subscription = watcher->current().subscribe([&](const std::optional<SessionInfo>& value) {
      std::lock_guard lock(mutex);
      seen = value;
      changed.notify_all();
    });
    watcher->start();
  });

  std::filesystem::create_directories(root / "-w-outer" / "nested");
  auto path = root / "-w-outer" / "nested" / "s.jsonl";
  std::ofstream(path, std::ios::binary) << entry(SystemClock::instance().nowMs(), 3, 4) << "\n" << std::flush;
  {
    std::unique_lock lock(mutex);
    // Before the timer's first tick it can only be a file event; one that the first scan
    // missed is delivered up to a second later, so two seconds left little room on a busy machine.
    const auto firstTick = started + ClaudeSessionWatcher::rescanInterval;
    EXPECT_TRUE(changed.wait_until(lock, firstTick - std::chrono::milliseconds(300), [&] { return seen.has_value(); }));
    if (seen) {
      EXPECT_EQ(seen->projectName, "nested");
    }
  }
  main.sync([&] {
    watcher->stop();
    subscription.reset();
  });
  main.sync([&] { watcher.reset(); });
}

// A file system holding one empty folder, "projects", that stops answering when told to, as a
// network mount does when its server goes away; `release` answers what it held back.
class StallingFileSystem {
 public:
  bool mount(const std::filesystem::path& at) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return false;
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    if (::mount("lumivane-test", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return false;
    thread_ = std::thread([this] { serve(); });
    thread_.detach();  // it ends with the process
    return true;
  }
  void stall() { stalled_ = true; }
  // Requests held back so far.
  int heldBack() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_.size());
  }
  void release() {
    std::vector<std::vector<char>> held;
    {
      std::lock_guard lock(mutex_);
      stalled_ = false;
      held.swap(held_);
    }
    for (const auto& request : held) answer(request);
  }

 private:
  void reply(std::uint64_t unique, int error, const void* body, std::size_t size) {
    fuse_out_header out{};
    out.len = static_cast<std::uint32_t>(sizeof out + size);
    out.error = -error;
    out.unique = unique;
    std::vector<char> bytes(sizeof out + size);
    std::memcpy(bytes.data(), &out, sizeof out);
    if (size > 0) std::memcpy(bytes.data() + sizeof out, body, size);
    (void)!::write(fd_, bytes.data(), bytes.size());
  }
  static fuse_attr folder(std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
    attr.uid = ::getuid();
    attr.gid = ::getgid();
    return attr;
  }
  // Nothing is cached by the kernel (all validity times are 0): every look at a path asks.
  void answer(const std::vector<char>& request) {
    fuse_in_header in{};
    std::memcpy(&in, request.data(), sizeof in);
    const char* arg = request.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        std::memcpy(&init, arg, sizeof init);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init.max_readahead;
        out.max_write = 4096;
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP:
        if (in.nodeid == FUSE_ROOT_ID && std::strcmp(arg, "projects") == 0) {
          fuse_entry_out out{};
          out.nodeid = 2;
          out.generation = 1;
          out.attr = folder(2);
          reply(in.unique, 0, &out, sizeof out);
        } else {
          reply(in.unique, ENOENT, nullptr, 0);
        }
        break;
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = folder(in.nodeid);
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_READDIR:
      case FUSE_RELEASEDIR: reply(in.unique, 0, nullptr, 0); break;
      default: reply(in.unique, ENOSYS, nullptr, 0); break;
    }
  }
  void serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (std::size_t{1} << 20));
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
      std::vector<char> request(buffer.begin(), buffer.begin() + n);
      fuse_in_header in{};
      std::memcpy(&in, request.data(), sizeof in);
      if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT) continue;
      {
        std::lock_guard lock(mutex_);
        if (stalled_) {
          held_.push_back(std::move(request));
          continue;
        }
      }
      answer(request);
    }
  }

  int fd_ = -1;
  std::mutex mutex_;
  bool stalled_ = false;
  std::vector<std::vector<char>> held_;
  std::thread thread_;
};

// A watcher of a projects folder on a StallingFileSystem, on a main queue of its own.
struct StalledTree {
  StallingFileSystem& fs;
  SerialQueue& main;
  std::shared_ptr<ClaudeSessionWatcher> watcher;
};

// Runs `body` in a child process, with a StallingFileSystem mounted in a user and mount
// namespace of its own; returns the child's exit status, 77 when no such mount can be made here.
// Call it from a test without a fixture, so that no thread is running at the fork.
int withStalledTree(const std::function<bool(StalledTree&)>& body) {
  TempDir dir;
  const auto mountPoint = dir.path() / "mnt";
  std::filesystem::create_directories(mountPoint);
  const pid_t child = ::fork();
  if (child < 0) return 77;
  if (child == 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    const std::size_t ownThreads = threadsRunning();
    StallingFileSystem fs;
    if (!fs.mount(mountPoint)) ::_exit(77);
    bool passed = false;
    {
      SerialQueue main("test.main");
      ClaudeSessionWatcher::Options options;
      options.projectsRoot = mountPoint / "projects";
      // The root's path is looked at often, so that a stall reaches the event thread soon.
      options.events =
          std::make_unique<InotifyEventSource>(std::numeric_limits<std::size_t>::max(), std::chrono::milliseconds(50));
      StalledTree tree{fs, main, ClaudeSessionWatcher::create(main, std::move(options))};
      passed = body(tree);
      main.sync([&] { tree.watcher->stop(); });
      tree.watcher.reset();
    }
    // A thread of the watcher left to end on its own may still be inside a look at the mount.
    // Its answer comes from this very process: ended under it, the look would wait for good.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         threadsRunning() > ownThreads && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::_exit(passed ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whether `step` ends while the file system is stalled, well beyond the watcher's own bound of
// a start or a stop (it runs on the main queue). The file system then answers again, so that
// the child ends either way.
bool endsWhileStalled(StalledTree& tree, const std::function<void()>& step) {
  std::atomic<bool> done{false};
  std::thread stepping([&] {
    tree.main.sync(step);
    done = true;
  });
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       !done && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool inTime = done;
  tree.fs.release();
  stepping.join();
  return inTime;
}

// The projects folder on a network mount whose server stops answering: every look at the
// folder then waits. Quit must still end the program: the watcher's stop waits for a scan
// only so long, and must not wait for good on the file-event thread either.
TEST(RealWatcher, StopReturnsWhileTheTreesFileSystemStopsAnswering) {
  const int status = withStalledTree([](StalledTree& tree) {
    tree.main.sync([&] { tree.watcher->start(); });
    tree.fs.stall();
    // One look waits from each thread that looks at the tree: the scan's (the first scan, or
    // the first rescan) and the event thread's.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); tree.fs.heldBack() < 2;) {
      if (std::chrono::steady_clock::now() > end) ::_exit(77);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return endsWhileStalled(tree, [&] { tree.watcher->stop(); });
  });
  if (status == 77) GTEST_SKIP() << "no file system of its own can be mounted here";
  EXPECT_EQ(status, 0) << "stop waited as long as the file system did not answer";
}

// The same mount already silent at launch: `start` runs on the main thread, which draws the
// tray and the panel, so it must not wait for the tree for longer than its bound.
TEST(RealWatcher, StartReturnsWhileTheTreesFileSystemDoesNotAnswer) {
  const int status = withStalledTree([](StalledTree& tree) {
    tree.fs.stall();
    return endsWhileStalled(tree, [&] { tree.watcher->start(); });
  });
  if (status == 77) GTEST_SKIP() << "no file system of its own can be mounted here";
  EXPECT_EQ(status, 0) << "start waited as long as the file system did not answer";
}

}  // namespace
}  // namespace lumivane
