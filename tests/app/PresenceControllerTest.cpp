#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Activity.h"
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

// The pause clicked in the very turn a pending activity falls due: the setting is stored by
// then, its reaction still queued. Only the clear may reach Discord.
TEST_F(PresenceControllerTest, DoNotDisturbInTheTurnAPendingActivityFallsDueKeepsItBack) {
  startWithClearHandedOver();
  time.advance(10s);
  publish(sessionWithModel("A"));
  main->asyncAfter(3s, [&] { settings.setDoNotDisturb(true); });
  time.advance(1s);
  publish(sessionWithModel("B"));  // due at the same instant as the click
  time.advance(10s);
  EXPECT_EQ(ipc->calls, (Calls{"set A", "clear"}));
}

// The same moment for a switch that hides a part: the project, model or token count the user
// has just hidden must not go out in the activity that was pending when the switch was clicked.
TEST(PresenceControllerPrivacyTest, HidingAPartInTheTurnAPendingActivityFallsDueKeepsThatPartBack) {
  struct Row {
    const char* what;
    std::function<void(SettingsStore&)> hide;
    std::function<bool(const RichPresence&)> shows;
  };
  const Row rows[] = {
      {"project", [](SettingsStore& s) { s.setShowProject(false); },
       [](const RichPresence& p) { return p.details.has_value(); }},
      {"model", [](SettingsStore& s) { s.setShowModel(false); },
       [](const RichPresence& p) { return p.name != "lumivane"; }},
      {"tokens", [](SettingsStore& s) { s.setShowTokens(false); },
       [](const RichPresence& p) { return p.state.has_value(); }},
  };
  for (const auto& row : rows) {
    ControllerRig rig;
    rig.startWithClearHandedOver();
    rig.time.advance(10s);
    rig.publish(sessionWithModel("A"));
    bool hidden = false;
    rig.main->asyncAfter(3s, [&] {
      row.hide(rig.settings);
      hidden = true;
    });
    rig.time.advance(1s);
    rig.publish(sessionWithModel("B"));  // due at the same instant as the click
    bool leaked = false;
    rig.ipc->onHandOver = [&] {
      if (hidden && rig.ipc->calls.back().starts_with("set ") && row.shows(rig.ipc->activities.back())) leaked = true;
    };
    rig.time.advance(10s);
    EXPECT_FALSE(leaked) << "the " << row.what << " went out after it was hidden";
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
  // No reset by hand, as the panel makes when presence goes off: a new connection forgets by
  // itself what was handed over.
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

// Random sequences of session publications, panel actions, Discord callbacks and passing time,
// checked at every hand-over and whenever things have settled against what the controller
// promises: the settled hand-over matches the current state, no activity while paused, an
// activity at least 3 s after the previous hand-over, nothing while presence is off but the
// one item already pending, and no repeat of the last hand-over unless the signature was reset.
struct Step {
  enum Kind {
    publish,
    doNotDisturb,
    presence,
    showModel,
    showProject,
    showTokens,
    activityType,
    idleWindow,
    clientID,
    discordState,
    discordReady,
    discordError,
    advance,
    settle
  } kind;
  int arg;
};

const std::vector<std::optional<SessionInfo>>& propertySessions() {
  static const std::vector<std::optional<SessionInfo>> all = [] {
    SessionInfo base{"webapp", std::string("Opus 4.1"), 1'700'000'000'000, 12'340, WallTime{}};
    std::vector<std::optional<SessionInfo>> v{std::nullopt, base};
    auto touched = base;
    touched.lastModified += 5s;  // differs only where the activity does not look
    v.push_back(touched);
    auto sameShortForm = base;
    sameShortForm.totalTokens = 12'349;  // still "12.3K"
    sameShortForm.lastModified += 7s;
    v.push_back(sameShortForm);
    auto other = base;
    other.projectName = "api";
    other.model = "Sonnet 4.5";
    v.push_back(other);
    auto later = base;
    later.model.reset();
    later.startEpochMs += 60'000;
    later.totalTokens = 0;
    v.push_back(later);
    return v;
  }();
  return all;
}

std::string describe(const Step& step) {
  static const char* names[] = {"publish",      "doNotDisturb", "presence",   "showModel", "showProject",
                                "showTokens",   "activityType", "idleWindow", "clientID",  "discordState",
                                "discordReady", "discordError", "advance",    "settle"};
  return std::string(names[step.kind]) + "(" + std::to_string(step.arg) + ")";
}

std::vector<Step> randomSteps(unsigned seed, int count) {
  // Percent of the steps, in the order of the kinds.
  static const int weights[] = {30, 10, 5, 4, 3, 3, 3, 2, 2, 2, 1, 1, 32, 2};
  std::mt19937_64 rng(seed);
  auto below = [&](std::uint64_t n) { return static_cast<int>(rng() % n); };
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    int roll = below(100);
    int kind = 0;
    while (roll >= weights[kind]) roll -= weights[kind++];
    int arg = 0;
    switch (static_cast<Step::Kind>(kind)) {
      case Step::publish: arg = below(propertySessions().size()); break;
      case Step::doNotDisturb: arg = below(3) == 0; break;  // paused a third of the time
      case Step::presence: arg = below(4) != 0; break;      // on three quarters of it
      case Step::activityType: arg = below(5); break;
      case Step::idleWindow: arg = below(6); break;
      case Step::clientID:
      case Step::discordState: arg = below(3); break;
      case Step::advance: {
        static const int spans[] = {100, 3500, 10'001};
        arg = below(spans[below(3)]);
        break;
      }
      case Step::discordReady:
      case Step::discordError:
      case Step::settle: break;
      default: arg = below(2); break;
    }
    steps.push_back(Step{static_cast<Step::Kind>(kind), arg});
  }
  return steps;
}

/// How the settings stand at launch.
struct Launch {
  bool presence;
  bool doNotDisturb;
  bool blankClientID;
};

/// Replays the steps on a fresh rig; the first broken promise, or empty.
std::string replay(const Launch& launch, const std::vector<Step>& steps) {
  ControllerRig rig;
  std::string failure;
  std::size_t index = 0;
  auto fail = [&](const std::string& what) {
    if (failure.empty()) failure = "after step " + std::to_string(index) + ": " + what;
  };
  struct HandOver {
    std::int64_t atMs;
    std::string sig;
  };
  std::optional<HandOver> last;
  bool resetSinceLast = false;
  std::int64_t presenceOffAt = 0;
  int handOversWhileOff = launch.presence ? 0 : 1;  // nothing can be pending at launch
  auto state = DiscordIPC::State::disconnected;
  std::optional<std::string> error;
  rig.ipc->onHandOver = [&] {
    bool isClear = rig.ipc->calls.back() == "clear";
    std::string sig = isClear ? PresenceController::clearedSignature : signature(rig.ipc->activities.back());
    std::int64_t now = rig.time.elapsedMs();
    // The item pending when presence went off may carry an activity into a pause begun since;
    // it goes to a disconnected client, and turning presence on again clears before anything.
    if (!isClear && rig.settings.doNotDisturb() && rig.settings.presenceEnabled()) fail("an activity while paused");
    if (!isClear && last && now - last->atMs < 3000)
      fail("an activity " + std::to_string(now - last->atMs) + " ms after the previous hand-over");
    if (!rig.settings.presenceEnabled() && (++handOversWhileOff > 1 || now - presenceOffAt > 3000))
      fail("a hand-over while presence is off");
    if (last && last->sig == sig && !resetSinceLast) fail("the previous hand-over again: " + sig);
    last = HandOver{now, sig};
    resetSinceLast = false;
  };
  auto wanted = [&]() -> std::string {
    const auto& current = rig.session->current().get();
    if (rig.settings.doNotDisturb() || !current) return PresenceController::clearedSignature;
    return signature(buildPresence(*current, rig.settings));
  };
  // With nothing left to run, what went last is what stays on the profile.
  auto checkSettled = [&] {
    if (!rig.settings.presenceEnabled()) return;
    if (!last) return fail("nothing handed over once settled");
    if (last->sig != wanted()) fail("settled on " + last->sig + " instead of " + wanted());
  };
  auto settle = [&] {
    rig.time.advance(10s);
    if (rig.time.pendingCount() != 0) fail("work still pending once settled");
    checkSettled();
  };

  rig.settings.setPresenceEnabled(launch.presence);
  rig.settings.setDoNotDisturb(launch.doNotDisturb);
  if (launch.blankClientID) rig.settings.setClientID(" ");
  rig.controller->start();
  for (; index < steps.size() && failure.empty(); ++index) {
    const Step& step = steps[index];
    switch (step.kind) {
      case Step::publish: rig.session->publish(propertySessions()[step.arg]); break;
      case Step::doNotDisturb: rig.settings.setDoNotDisturb(step.arg != 0); break;
      case Step::presence: {
        bool on = step.arg != 0;
        if (rig.settings.presenceEnabled() == on) break;  // the switch reports changes only
        // What the panel's "Enable presence" switch does.
        rig.settings.setPresenceEnabled(on);
        if (on) {
          auto before = rig.ipc->calls.size();
          rig.controller->connectIfPossible();
          if (rig.ipc->calls.size() > before) resetSinceLast = true;  // it connected, so it reset
        } else {
          rig.controller->lastPayloadSignature.reset();
          rig.ipc->disconnect();
          resetSinceLast = true;
          presenceOffAt = rig.time.elapsedMs();
          handOversWhileOff = 0;
        }
        break;
      }
      case Step::showModel: rig.settings.setShowModel(step.arg != 0); break;
      case Step::showProject: rig.settings.setShowProject(step.arg != 0); break;
      case Step::showTokens: rig.settings.setShowTokens(step.arg != 0); break;
      case Step::activityType: {
        static const int types[] = {0, 1, 2, 3, 5};
        rig.settings.setActivityType(types[step.arg]);
        break;
      }
      case Step::idleWindow: rig.settings.setIdleWindowSeconds(300.0 * (step.arg + 1)); break;
      case Step::clientID: {
        static const char* ids[] = {"123456", "  ", "987654"};
        rig.settings.setClientID(ids[step.arg]);
        break;
      }
      case Step::discordState:
        state = static_cast<DiscordIPC::State>(step.arg);
        rig.ipc->emitState(state);
        break;
      case Step::discordReady:
        error.reset();
        rig.ipc->emitReady();
        break;
      case Step::discordError:
        error = "Invalid Client ID";
        rig.ipc->emitError(*error);
        break;
      case Step::advance:
        rig.time.advance(Millis{step.arg});
        // A clear is never held back by the interval.
        if (rig.settings.presenceEnabled() && wanted() == PresenceController::clearedSignature &&
            (!last || last->sig != PresenceController::clearedSignature)) {
          fail("a clear held back");
        }
        if (rig.time.pendingCount() == 0) checkSettled();
        break;
      case Step::settle: settle(); break;
    }
    if (rig.controller->discordState() != state || rig.controller->lastError() != error) {
      fail("the mirrored state or error went astray");
    }
  }
  if (failure.empty()) settle();
  if (failure.empty()) return failure;
  std::string trail;
  for (std::size_t i = index > 12 ? index - 12 : 0; i < index; ++i) trail += " " + describe(steps[i]);
  return failure + "; last steps:" + trail;
}

TEST(PresenceControllerPropertyTest, RandomSequencesKeepTheHandOverPromises) {
  const Launch launches[] = {{true, false, false}, {true, true, false},  {false, false, false},
                             {true, false, true},  {true, false, false}, {false, true, true}};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    EXPECT_EQ(replay(launches[seed - 1], randomSteps(seed, 2500)), "") << "seed " << seed;
  }
}

}  // namespace
}  // namespace lumivane
