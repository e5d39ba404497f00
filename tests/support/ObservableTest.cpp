/*
 * Checks how callbacks are registered, called and dropped: values delivered on subscribing and on
 * assignment, plain change notifications, and callbacks tied to an owner's lifetime. A
 * subscription object keeps its callback registered until it is reset, and the tests reset it at
 * awkward moments, such as during a notification or after the source is gone.
 */
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/Observable.h"
#include "support/Queue.h"

namespace lumivane {
namespace {

TEST(Observable, SubscriberGetsCurrentValueThenEveryAssignmentBeforeItIsStored) {
  Observable<int> value(1);
  std::vector<std::pair<int, int>> seen;  // (delivered, stored at that moment)
  auto sub = value.subscribe([&](const int& v) { seen.emplace_back(v, value.get()); });
  value.set(2);
  value.set(2);  // unchanged values notify too
  // The first pair comes from subscribing; {2, 1} shows the new value delivered while 1 is still
  // stored.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {2, 2}}));
  EXPECT_EQ(value.get(), 2);
}

TEST(Observable, DroppedSubscriptionIsNotToldAndMayOutliveTheObservable) {
  std::vector<int> seen;
  Subscription survivor;
  {
    Observable<int> value;
    auto sub = value.subscribe([&](const int& v) { seen.push_back(v); });
    survivor = value.subscribe([](const int&) {});
    sub.reset();
    value.set(5);
  }
  survivor.reset();
  // The single 0 is the initial value delivered on subscribing; the 5 was set after the reset.
  EXPECT_EQ(seen, (std::vector<int>{0}));
}

TEST(ChangeNotifier, SubscriberMayUnsubscribeAnotherDuringNotification) {
  ChangeNotifier notifier;
  int first = 0;
  int second = 0;
  int third = 0;
  // Declared before `a` so that its callback can capture it; filled only afterwards.
  Subscription b;
  auto a = notifier.subscribe([&] {
    ++first;
    b.reset();
  });
  b = notifier.subscribe([&] { ++second; });
  auto c = notifier.subscribe([&] { ++third; });  // after the one dropped: still told
  notifier.notify();
  notifier.notify();
  EXPECT_EQ(first, 2);
  // Whether the dropped callback still runs in the first round is left open, but the second must
  // not reach it.
  EXPECT_LE(second, 1);
  EXPECT_EQ(third, 2);
}

TEST(Weakly, CallbackWhoseOwnerIsGoneDoesNothing) {
  struct Owner {
    int calls = 0;
  };
  auto owner = std::make_shared<Owner>();
  auto callback = weakly(owner, [](Owner& o, int n) { o.calls += n; });
  callback(2);
  EXPECT_EQ(owner->calls, 2);
  owner.reset();
  callback(3);  // must not touch freed memory
}

}  // namespace
}  // namespace lumivane
