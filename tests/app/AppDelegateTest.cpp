/*
 * Takes an AppDelegate through construction, launch, termination and destruction with fakes in
 * place of the session watcher and the Discord client. The factories that make() passes in count
 * their runs and leave a raw pointer to each fake in the fixture, and tests then read the fakes'
 * counters and recorded call names. Those pointers stay null until the delegate first needs its
 * controller, so a test must launch, terminate or call controller() before it uses them.
 */
#include <gmock/gmock.h>

#include "app/AppDelegate.h"
#include "app/PresenceController.h"
#include "settings/KeyValueStorage.h"
#include "support/VirtualTime.h"
#include "testsupport/Fakes.h"

namespace lumivane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps no state and answers the same on any machine, so the tests neither read nor change the
// autostart entry of the user running them.
class NeverRegistered final : public LoginItemService {
 public:
  [[nodiscard]] bool isRegistered() const override { return false; }
  std::optional<std::string> registerItem() override { return "unsupported"; }
  std::optional<std::string> unregisterItem() override { return std::nullopt; }
};

class AppDelegateTest : public ::testing::Test {
 protected:
  // Runs neither factory itself; the lambdas capture the fixture, which outlives the delegate that
  // holds them.
  AppDelegate& make() {
    delegate = std::make_unique<AppDelegate>(storage, login,
                                             AppDelegate::Factories{[this] {
                                                                      ++sessionsMade;
                                                                      auto s =
                                                                          std::make_shared<test::FakeClaudeSession>();
                                                                      // A borrowed pointer: the returned shared_ptr is the
                                                                      // owner, so this one must not be used once the
                                                                      // delegate is gone.
                                                                      session = s.get();
                                                                      return s;
                                                                    },
                                                                    [this] {
                                                                      ++clientsMade;
                                                                      auto i = std::make_shared<test::FakeDiscordIPC>();
                                                                      ipc = i.get();
                                                                      keptIPC = i;
                                                                      return i;
                                                                    }},
                                             *main, time, [](const std::string&) {});
    return *delegate;
  }

  // Declared before the delegate, as are the storage and login item that make() hands to it:
  // members are destroyed in reverse order, so the delegate goes first and can still use them on
  // its way out.
  VirtualTime time;
  std::unique_ptr<Queue> main = time.makeQueue("main");
  MemoryStorage storage;
  NeverRegistered login;
  int sessionsMade = 0;
  int clientsMade = 0;
  test::FakeClaudeSession* session = nullptr;
  test::FakeDiscordIPC* ipc = nullptr;
  // Kept past the delegate, for what happens as it goes.
  std::shared_ptr<test::FakeDiscordIPC> keptIPC;
  std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, ControllerIsMadeOnFirstUseAndLaunchStartsThatOne) {
  auto& app = make();
  EXPECT_EQ(sessionsMade, 0) << "nothing is made before it is needed";
  PresenceController& early = app.controller();  // as a panel built before launch would
  app.applicationDidFinishLaunching();
  app.applicationDidFinishLaunching();
  // The same address shows that launch took over the controller made earlier, and the counts of
  // one show that a second launch starts nothing again.
  EXPECT_EQ(&app.controller(), &early);
  EXPECT_EQ(sessionsMade, 1);
  EXPECT_EQ(clientsMade, 1);
  EXPECT_EQ(session->startCount, 1);
  EXPECT_TRUE(early.started());
}

struct LaunchRow {
  const char* name;
  bool presenceEnabled;
  std::string clientID;
  bool connects;
};
// Test names show the row, not its bytes.
void PrintTo(const LaunchRow& row, std::ostream* os) { *os << row.name; }

class Launch : public AppDelegateTest, public ::testing::WithParamInterface<LaunchRow> {};

TEST_P(Launch, StartsTheWatcherAlwaysAndConnectsOnlyWithPresenceAndAnID) {
  storage.write("presenceEnabled", GetParam().presenceEnabled);
  storage.write("clientID", GetParam().clientID);
  make().applicationDidFinishLaunching();
  EXPECT_EQ(session->startCount, 1);
  // The emptiness check guards front(). The first recorded call alone decides, so a connect that
  // came after another call would not count.
  bool connected = !ipc->calls.empty() && ipc->calls.front().starts_with("connect ");
  EXPECT_EQ(connected, GetParam().connects);
}

// BlankID holds nothing but white space and must be treated like an empty ID.
INSTANTIATE_TEST_SUITE_P(Rows, Launch,
                         ::testing::Values(LaunchRow{"EnabledWithID", true, "123", true},
                                           LaunchRow{"Disabled", false, "123", false},
                                           LaunchRow{"EmptyID", true, "", false},
                                           LaunchRow{"BlankID", true, " \t\n", false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(AppDelegateTest, TerminateRunsTheShutdownStepsInOrderAndIsHarmlessTwice) {
  auto& app = make();
  app.applicationDidFinishLaunching();
  // Drops what launch recorded, so the exact match below sees the shutdown calls alone.
  ipc->calls.clear();
  app.applicationWillTerminate();
  EXPECT_THAT(ipc->calls, ElementsAre("clearSync", "disconnect"));
  EXPECT_EQ(session->stopCount, 1);
  app.applicationWillTerminate();
  EXPECT_EQ(session->stopCount, 2);
}

// The disconnect queued at quit reports to the main queue, which goes soon after the
// delegate: the delegate waits for the client's queued work as it goes, not before.
TEST_F(AppDelegateTest, GoingAwayWaitsForTheClientsQueuedWork) {
  auto& app = make();
  app.applicationDidFinishLaunching();
  app.applicationWillTerminate();
  EXPECT_EQ(keptIPC->drainCount, 0);
  delegate.reset();
  // Reading the count here is valid because keptIPC is a second owner of the fake.
  EXPECT_EQ(keptIPC->drainCount, 1);
}

// Quitting without a launch takes the same shutdown path, although the watcher was never started.
TEST_F(AppDelegateTest, TerminateBeforeLaunchMakesTheControllerAndStopsIt) {
  auto& app = make();
  app.applicationWillTerminate();
  EXPECT_EQ(sessionsMade, 1);
  EXPECT_THAT(ipc->calls, ElementsAre("clearSync", "disconnect"));
  EXPECT_EQ(session->startCount, 0);
}

TEST_F(AppDelegateTest, LoginItemReadsTheStatusAtConstruction) {
  auto& app = make();
  EXPECT_FALSE(app.loginItem().isEnabled());
  EXPECT_THAT(storage.values, IsEmpty()) << "registered defaults are never written";
}

}  // namespace
}  // namespace lumivane
