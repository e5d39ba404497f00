#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/PresenceController.h"
#include "settings/SettingsStore.h"
#include "support/VirtualTime.h"
#include "testsupport/Fakes.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::FakeClaudeSession;
using test::FakeDiscordIPC;
using Calls = std::vector<std::string>;

SessionInfo sessionWithModel(const std::string& model) {
  return SessionInfo{"webapp", model, 1'700'000'000'000, 1234, WallTime{}};
}

// A controller on virtual time with a fake watcher and a fake Discord client. Hand-overs show
// up as calls on the fake client, stamped with the virtual time they happened at.
struct ControllerRig {
  ControllerRig() { controller = PresenceController::create(settings, sessionOwner, ipcOwner, *main, time); }

  /// Starts the controller and lets the first rebuild (a clear: no session yet) run.
  void startWithClearHandedOver() {
    controller->start();
    time.runPending();
    ASSERT_EQ(ipc->calls, (Calls{"connect 123456", "clear"}));
    ipc->calls.clear();
  }

  void publish(const std::optional<SessionInfo>& value) {
    session->publish(value);
    time.runPending();
  }

  static MemoryStorage storageWithClientID() {
    MemoryStorage s;
    s.values["clientID"] = std::string("  123456  ");
    return s;
  }

  MemoryStorage storage = storageWithClientID();
  SettingsStore settings{storage};
  VirtualTime time;
  std::unique_ptr<Queue> main = time.makeQueue("main");
  std::shared_ptr<FakeClaudeSession> sessionOwner = std::make_shared<FakeClaudeSession>();
  std::shared_ptr<FakeDiscordIPC> ipcOwner = std::make_shared<FakeDiscordIPC>();
  FakeClaudeSession* session = sessionOwner.get();
  FakeDiscordIPC* ipc = ipcOwner.get();
  std::shared_ptr<PresenceController> controller;
};

class PresenceControllerTest : public ::testing::Test, protected ControllerRig {};

TEST_F(PresenceControllerTest, StartCopiesTheIdleWindowStartsTheWatcherAndConnectsWithTheTrimmedIDOnce) {
  settings.setIdleWindowSeconds(900);
  controller->start();
  controller->start();
  time.runPending();
  EXPECT_EQ(session->startCount, 1);
  EXPECT_EQ(session->window, 900);
  EXPECT_EQ(ipc->calls, (Calls{"connect 123456", "clear"}));
}

TEST_F(PresenceControllerTest, NoConnectionWithoutPresenceOrWithABlankClientID) {
  struct Row {
    const char* name;
    std::string clientID;
    bool presence;
  };
  for (const Row& row : {Row{"blank id", " \t\n\xE2\x80\x83", true}, Row{"presence off", "42", false}}) {
    SCOPED_TRACE(row.name);
    MemoryStorage st;
    st.values["clientID"] = row.clientID;
    st.values["presenceEnabled"] = row.presence;
    SettingsStore s(st);
    auto fakeSession = std::make_shared<FakeClaudeSession>();
    auto fakeIpc = std::make_shared<FakeDiscordIPC>();
    auto c = PresenceController::create(s, fakeSession, fakeIpc, *main, time);
    c->start();
    time.advance(10s);
    EXPECT_EQ(fakeSession->startCount, 1);  // the panel still shows the session
    for (const auto& call : fakeIpc->calls) EXPECT_NE(call.rfind("connect", 0), 0U) << call;
  }
}

TEST_F(PresenceControllerTest, FirstActivityAfterAQuietPeriodIsHandedOverAtOnce) {
  controller->start();
  time.advance(5s);  // the clear of the first rebuild happened at 0
  ipc->calls.clear();
  publish(sessionWithModel("Opus 4.1"));
  EXPECT_EQ(ipc->calls, (Calls{"set Opus 4.1"}));
}

TEST_F(PresenceControllerTest, FirstActivityRightAfterTheInitialClearWaitsThreeSecondsAfterIt) {
  startWithClearHandedOver();
  publish(sessionWithModel("Opus 4.1"));
  time.advance(2999ms);
  EXPECT_TRUE(ipc->calls.empty());
  time.advance(1ms);
  EXPECT_EQ(ipc->calls, (Calls{"set Opus 4.1"}));
}

TEST_F(PresenceControllerTest, ThreeActivitiesWithinTheIntervalHandOverOnlyTheLastAtThreeSeconds) {
  startWithClearHandedOver();
  time.advance(10s);
  publish(sessionWithModel("first"));  // handed over at once, at t
  ASSERT_EQ(ipc->calls, (Calls{"set first"}));
  time.advance(500ms);
  publish(sessionWithModel("A"));
  time.advance(1000ms);
  publish(sessionWithModel("B"));
  time.advance(1000ms);
  publish(sessionWithModel("C"));
  time.advance(499ms);
  EXPECT_EQ(ipc->calls, (Calls{"set first"}));
  time.advance(1ms);  // t + 3 s
  EXPECT_EQ(ipc->calls, (Calls{"set first", "set C"}));
  time.advance(10s);
  EXPECT_EQ(ipc->calls.size(), 2U);
}

// Back to what Discord already shows before the pending item ran: that item is stale, and
// running it would leave Discord showing B until the session next changes.
TEST_F(PresenceControllerTest, EqualSignatureReturnsEarlyAndDropsTheStalePendingItem) {
  startWithClearHandedOver();
  time.advance(10s);
  publish(sessionWithModel("A"));
  ASSERT_EQ(ipc->calls, (Calls{"set A"}));
  publish(sessionWithModel("B"));  // pending until t + 3 s
  auto a = sessionWithModel("A");
  a.lastModified += 5s;  // differs only where the activity does not look
  publish(a);            // equal to the last hand-over: nothing to hand over
  time.advance(30s);
  EXPECT_EQ(ipc->calls, (Calls{"set A"}));
}

TEST_F(PresenceControllerTest, DoNotDisturbClearsAtOnceAndTheNextActivityWaitsThreeSecondsAfterTheClear) {
  startWithClearHandedOver();
  time.advance(10s);
  publish(sessionWithModel("A"));
  time.advance(1s);
  settings.setDoNotDisturb(true);
  time.runPending();
  EXPECT_EQ(ipc->calls, (Calls{"set A", "clear"}));  // not held back by the interval
  time.advance(1s);
  settings.setDoNotDisturb(false);
  time.advance(1999ms);
  EXPECT_EQ(ipc->calls.size(), 2U);
  time.advance(1ms);
  EXPECT_EQ(ipc->calls, (Calls{"set A", "clear", "set A"}));
}

// Going quiet again before the resumed activity has gone out must keep it from going out:
// nothing else would clear it until the session next changes, and with "Do not disturb" it
// would show on the profile while paused.
TEST_F(PresenceControllerTest, QuietAgainBeforeTheResumedActivityRunsKeepsItCleared) {
  struct Row {
    const char* name;
    std::function<void(ControllerRig&, bool quiet)> set;
  };
  const Row rows[] = {
      {"do not disturb", [](ControllerRig& t, bool quiet) { t.settings.setDoNotDisturb(quiet); }},
      {"session gone",
       [](ControllerRig& t, bool quiet) {
         t.publish(quiet ? std::nullopt : std::optional<SessionInfo>(sessionWithModel("A")));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig t;
    t.startWithClearHandedOver();
    t.time.advance(10s);
    t.publish(sessionWithModel("A"));
    t.time.advance(10s);
    row.set(t, true);
    t.time.runPending();
    ASSERT_EQ(t.ipc->calls, (Calls{"set A", "clear"}));
    t.time.advance(1s);
    row.set(t, false);  // A pending until 3 s after the clear
    t.time.advance(1s);
    row.set(t, true);
    t.time.advance(30s);
    EXPECT_EQ(t.ipc->calls, (Calls{"set A", "clear"}));
  }
}

TEST_F(PresenceControllerTest, SessionGoingIdleClearsOnceAndRepeatedClearsDoNothing) {
  startWithClearHandedOver();
  time.advance(10s);
  publish(sessionWithModel("A"));
  publish(std::nullopt);
  settings.setShowTokens(true);  // any assignment rebuilds
  time.advance(10s);
  EXPECT_EQ(ipc->calls, (Calls{"set A", "clear"}));
}

TEST_F(PresenceControllerTest, PresenceOffHandsOverNothingButAPendingItemStillRunsOnce) {
  startWithClearHandedOver();
  publish(sessionWithModel("A"));  // pending until 3 s after the initial clear
  settings.setPresenceEnabled(false);
  publish(sessionWithModel("B"));
  time.advance(30s);
  EXPECT_EQ(ipc->calls, (Calls{"set A"}));
}

TEST_F(PresenceControllerTest, ConnectIfPossibleResetsTheSignatureSoTheSameActivityGoesAgain) {
  startWithClearHandedOver();
  time.advance(10s);
  publish(sessionWithModel("A"));
  time.advance(10s);
  controller->lastPayloadSignature.reset();  // what the panel does when presence goes off
  ipc->disconnect();
  controller->connectIfPossible();
  time.advance(10s);
  EXPECT_EQ(ipc->calls, (Calls{"set A", "disconnect", "connect 123456", "set A"}));
}

TEST_F(PresenceControllerTest, SettingsChangeCopiesTheIdleWindowBeforeRebuilding) {
  controller->start();
  settings.setIdleWindowSeconds(1800);
  EXPECT_EQ(session->window, 300);  // the copy waits for a later turn of the main queue
  time.runPending();
  EXPECT_EQ(session->window, 1800);
}

TEST_F(PresenceControllerTest, MirrorsStateAndErrorAndReadyClearsTheErrorOnly) {
  int notifications = 0;
  auto sub = controller->subscribe([&] { ++notifications; });
  ipc->emitState(DiscordIPC::State::connecting);
  ipc->emitState(DiscordIPC::State::connected);
  ipc->emitError("Invalid Client ID");
  EXPECT_EQ(controller->discordState(), DiscordIPC::State::connected);
  EXPECT_EQ(controller->lastError(), "Invalid Client ID");
  ipc->emitState(DiscordIPC::State::disconnected);
  EXPECT_EQ(controller->lastError(), "Invalid Client ID");  // stays after the connection drops
  ipc->emitReady();
  EXPECT_EQ(controller->lastError(), std::nullopt);
  EXPECT_EQ(controller->discordState(), DiscordIPC::State::disconnected);
  EXPECT_EQ(notifications, 5);
}

TEST_F(PresenceControllerTest, WorkQueuedBeforeTheControllerIsGoneDoesNothing) {
  startWithClearHandedOver();
  publish(sessionWithModel("A"));  // a hand-over pending for 3 s
  settings.setShowModel(false);    // a settings step queued
  auto keepIpc = controller->ipc().onStateChange;
  controller.reset();
  time.advance(10s);
  EXPECT_TRUE(ipc->calls.empty());
  keepIpc(DiscordIPC::State::connected);  // a late callback
}

TEST_F(PresenceControllerTest, ShutdownRunsTheThreeStepsInOrderAndMayRepeat) {
  controller->start();
  time.runPending();
  ipc->calls.clear();
  controller->shutdown();
  controller->shutdown();
  EXPECT_EQ(ipc->calls, (Calls{"clearSync", "disconnect", "clearSync", "disconnect"}));
  EXPECT_EQ(session->stopCount, 2);
}

}  // namespace
}  // namespace lumivane
