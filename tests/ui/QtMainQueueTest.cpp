// The tray program's main queue keeps the order every serial queue promises.
#include <QCoreApplication>
#include <QTest>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "ui/QtMainQueue.h"

namespace lumivane {
namespace {

using ::testing::ElementsAre;

TEST(QtMainQueue, TaskDueNowRunsBeforeWorkQueuedAfterIt) {
  // The controller queues its clear or update with no delay, then further work; a serial queue
  // runs tasks that are due at once in the order they were queued.
  QtMainQueue queue;
  std::vector<std::string> ran;
  queue.asyncAfter(Millis(0), [&] { ran.push_back("delayed by 0"); });
  queue.async([&] { ran.push_back("queued after"); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 2; }, 5000));
  EXPECT_THAT(ran, ElementsAre("delayed by 0", "queued after"));
}

TEST(QtMainQueue, TaskWhoseDelayHasAlreadyPassedStillRuns) {
  // A delay computed from an earlier moment can come out below zero; such a task is simply due.
  QtMainQueue queue;
  bool ran = false;
  queue.asyncAfter(Millis(-5), [&] { ran = true; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return ran; }, 5000));
}

}  // namespace
}  // namespace lumivane
