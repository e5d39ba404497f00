#include <pthread.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/RunLoop.h"
#include "support/SerialQueue.h"
#include "support/Threads.h"
#include "support/TimedTasks.h"
#include "support/VirtualTime.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

TEST(VirtualTime, AdvanceRunsExactlyTheTasksDueInOrderAcrossQueues) {
  VirtualTime time;
  auto a = time.makeQueue("a");
  auto b = time.makeQueue("b");
  std::vector<std::string> ran;
  a->asyncAfter(300ms, [&] { ran.push_back("a300@" + std::to_string(time.elapsedMs())); });
  b->asyncAfter(100ms, [&] { ran.push_back("b100@" + std::to_string(time.elapsedMs())); });
  a->asyncAfter(100ms, [&] { ran.push_back("a100@" + std::to_string(time.elapsedMs())); });
  b->async([&] {
    ran.push_back("b0");
    b->asyncAfter(50ms, [&] { ran.push_back("b50@" + std::to_string(time.elapsedMs())); });
  });

  time.advance(99ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"b0", "b50@50"}));
  time.advance(1ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"b0", "b50@50", "b100@100", "a100@100"}));
  time.advance(1000ms);
  EXPECT_EQ(ran.back(), "a300@300");
  EXPECT_EQ(time.elapsedMs(), 1100);
  EXPECT_EQ(time.pendingCount(), 0U);
}

TEST(VirtualTime, CancelledTaskNeverRunsAndWallClockFollowsSteadyTime) {
  VirtualTime time;
  auto q = time.makeQueue();
  int runs = 0;
  auto handle = q->asyncAfter(10ms, [&] { ++runs; });
  handle.cancel();
  EXPECT_EQ(time.pendingCount(), 0U) << "a cancelled task is not pending";
  auto start = time.now();
  time.advance(1s);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(time.now() - start, 1s);
  time.jumpWallClock(-1h);
  EXPECT_EQ(time.now() - start, 1s - 1h);
  EXPECT_EQ(time.elapsedMs(), 1000);
}

// On virtual time `sync` runs at once, but after the work already due, as a real queue would.
TEST(VirtualTime, SyncRunsAfterTheWorkAlreadyDue) {
  VirtualTime time;
  auto q = time.makeQueue();
  std::vector<std::string> ran;
  q->async([&] { ran.push_back("queued"); });
  q->asyncAfter(10ms, [&] { ran.push_back("later"); });
  q->sync([&] { ran.push_back("sync"); });
  EXPECT_TRUE(q->syncFor(1ms, [&] { ran.push_back("syncFor"); }));
  EXPECT_EQ(ran, (std::vector<std::string>{"queued", "sync", "syncFor"}));
  EXPECT_EQ(time.pendingCount(), 1U);
}

// Tasks due at the same moment run in the order they were queued: a clear queued after an
// activity must not overtake it.
TEST(TimedTasks, TasksDueAtTheSameMomentRunInTheOrderTheyWereAdded) {
  TimedTasks tasks;
  std::vector<int> order;
  const auto due = std::chrono::steady_clock::now();
  tasks.push(due + 1ms, [&] { order.push_back(9); });
  for (int i = 0; i < 5; ++i) tasks.push(due, [&, i] { order.push_back(i); });
  for (int i = 0; i < 6; ++i) {
    auto task = tasks.next();
    ASSERT_TRUE(task);
    (*task)();
  }
  tasks.close();
  EXPECT_FALSE(tasks.next());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 9}));
}

TEST(SerialQueue, RunsTasksInOrderOnOneThreadAndDelayedOnesOnTime) {
  SerialQueue queue("com.vireline.test.serial");
  std::vector<int> order;
  std::thread::id worker;
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] {
      if (i == 0) worker = std::this_thread::get_id();
      EXPECT_EQ(std::this_thread::get_id(), worker);
      order.push_back(i);
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::duration> fired;
  queue.asyncAfter(50ms, [&] { fired.set_value(std::chrono::steady_clock::now() - start); });
  auto waited = fired.get_future();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_GE(waited.get(), 50ms);
  queue.sync([] {});
  ASSERT_EQ(order.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialQueue, CancelledDelayedTaskNeverRuns) {
  SerialQueue queue("com.vireline.test.cancel");
  std::atomic<int> runs{0};
  auto handle = queue.asyncAfter(20ms, [&] { ++runs; });
  handle.cancel();
  std::promise<void> later;
  queue.asyncAfter(60ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(runs.load(), 0);
}

TEST(SerialQueue, SyncForGivesUpOnABlockedQueueAndTheTaskStillRunsLater) {
  SerialQueue queue("com.vireline.test.bounded");
  std::promise<void> release;
  auto released = release.get_future().share();
  queue.async([released] { released.wait(); });
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(queue.syncFor(50ms, [ran] { ran->store(true); }));
  release.set_value();
  queue.sync([] {});
  EXPECT_TRUE(ran->load());
  EXPECT_TRUE(queue.syncFor(10s, [] {}));
}

// A task that ends up calling `sync` on its own queue (through a callback, say) would wait for
// itself for good.
TEST(SerialQueue, SyncOnTheQueueItselfRunsTheTaskAtOnce) {
  SerialQueue queue("com.vireline.test.reentrant");
  std::promise<std::pair<bool, bool>> result;
  queue.async([&] {
    bool ran = false, ranBounded = false;
    queue.sync([&] { ran = true; });
    const bool finished = queue.syncFor(10s, [&] { ranBounded = true; });
    result.set_value({ran, ranBounded && finished});
  });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), std::make_pair(true, true));
}

TEST(SerialQueue, MayBeReleasedFromItsOwnTask) {
  auto queue = std::make_shared<SerialQueue>("com.vireline.test.self");
  std::promise<void> done;
  // The task waits until `async` has returned here: the queue must not vanish under its caller.
  std::promise<void> posted;
  std::shared_future<void> postedSoon = posted.get_future().share();
  auto* raw = queue.get();
  raw->async([q = std::move(queue), &done, postedSoon]() mutable {
    postedSoon.wait();
    q.reset();  // the last owner lets go here
    done.set_value();
  });
  posted.set_value();
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// The program ends without destroying its statics while a queue thread runs (see main), so
// the count must come back down once a queue is gone. The thread is named after the tail of
// the label, the part that tells queues apart in a debugger or `top -H`.
TEST(SerialQueue, CountsItsThreadWhileItRunsAndNamesItAfterTheLabelsTail) {
  const std::size_t before = threadsRunning();
  {
    SerialQueue queue("com.vireline.lumivane.test.named");
    EXPECT_EQ(threadsRunning(), before + 1);
    std::string name;
    queue.sync([&] {
      char buffer[16] = {};
      if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) name = buffer;
    });
    EXPECT_EQ(name, "vane.test.named");
  }
  EXPECT_EQ(threadsRunning(), before);
}

TEST(RunLoop, RunsWorkFromOtherThreadsUntilQuit) {
  RunLoop loop;
  SerialQueue other("com.vireline.test.poster");
  std::vector<int> seen;
  other.async([&] {
    for (int i = 0; i < 10; ++i) loop.async([&, i] { seen.push_back(i); });
    loop.asyncAfter(20ms, [&] { loop.quit(); });
  });
  loop.run();
  EXPECT_EQ(seen.size(), 10U);
  EXPECT_TRUE(loop.isCurrent());
}

// A delayed task waits for its time, behind work queued after it.
TEST(RunLoop, DelayedTaskWaitsForItsTime) {
  RunLoop loop;
  bool delayedRan = false;
  loop.asyncAfter(std::chrono::hours(1), [&] { delayedRan = true; });
  loop.async([&] { loop.quit(); });
  loop.run();
  EXPECT_FALSE(delayedRan);
}

// The loop's thread is the one running it, not the one that made it: a task there may `sync`
// on the loop without waiting for itself.
TEST(RunLoop, IsCurrentOnTheThreadThatRunsIt) {
  RunLoop loop;
  std::promise<std::pair<bool, bool>> seen;
  loop.async([&] {
    bool ran = false;
    const bool current = loop.isCurrent();
    if (current) loop.sync([&] { ran = true; });
    seen.set_value({current, ran});
    loop.quit();
  });
  std::thread runner([&] { loop.run(); });
  auto result = seen.get_future();
  const bool finished = result.wait_for(30s) == std::future_status::ready;
  loop.quit();
  runner.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(result.get(), std::make_pair(true, true));
  EXPECT_FALSE(loop.isCurrent());
}

}  // namespace
}  // namespace lumivane
