// The watcher on virtual time with a hand-fired event source: the first scan, the 5-second
// timer, folding of file events, publication only of changed values, stop and restart. Then
// once for real: inotify, threads and the system clock.
#include <condition_variable>
#include <fstream>

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "session/ClaudeSessionWatcher.h"
#include "support/SerialQueue.h"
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

}  // namespace
}  // namespace lumivane
