#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "app/AppDelegate.h"
#include "app/Headless.h"
#include "app/PresenceController.h"
#include "discord/IPCTransport.h"
#include "settings/KeyValueStorage.h"
#include "support/Clock.h"
#include "support/RunLoop.h"
#include "support/TerminationSignals.h"
#include "support/UniqueFd.h"
#include "testsupport/Fakes.h"
#include "testsupport/TempDir.h"

namespace lumivane {
namespace {

using ::testing::ElementsAre;

class NoLoginItem final : public LoginItemService {
 public:
  [[nodiscard]] bool isRegistered() const override { return false; }
  std::optional<std::string> registerItem() override { return std::nullopt; }
  std::optional<std::string> unregisterItem() override { return std::nullopt; }
};

// One headless run against fakes: `script` runs on the main queue once launching has
// finished, then the given signal ends the loop.
struct HeadlessRun {
  MemoryStorage storage;
  NoLoginItem login;
  std::ostringstream log;
  std::vector<std::string> callsBeforeSignal;
  std::vector<std::string> calls;
  int stopCount = 0;
  int status = -1;
  bool stillHears = false;

  HeadlessRun(int signal, const std::function<void(test::FakeDiscordIPC&)>& script, bool socketThere = true) {
    test::FakeClaudeSession* session = nullptr;
    test::FakeDiscordIPC* ipc = nullptr;
    blockTerminationSignals();
    RunLoop mainQueue;
    storage.write("clientID", std::string("123"));
    AppDelegate delegate(storage, login,
                         {[&] {
                            auto s = std::make_shared<test::FakeClaudeSession>();
                            session = s.get();
                            return s;
                          },
                          [&] {
                            auto i = std::make_shared<test::FakeDiscordIPC>();
                            ipc = i.get();
                            return i;
                          }},
                         mainQueue, SystemClock::instance(), [](const std::string&) {});
    // Queued behind the loop's own first task, so it runs once launching has finished.
    mainQueue.async([&] {
      mainQueue.async([&] {
        script(*ipc);
        callsBeforeSignal = ipc->calls;
        ::kill(::getpid(), signal);
      });
    });
    status = runHeadlessLoop(delegate, mainQueue, log, [socketThere] { return socketThere; });
    stillHears = delegate.controller().discordState() == DiscordIPC::State::connected;
    // The fakes go with the delegate: what the test reads of them is kept here.
    calls = ipc->calls;
    stopCount = session->stopCount;
  }
};

class HeadlessLoop : public ::testing::TestWithParam<int> {};

// The signal is sent to the whole process; the loop must take it from its signalfd and run
// the shutdown steps on the main queue, then return 0.
TEST_P(HeadlessLoop, SignalRunsTheShutdownStepsAndLogsEachStateChangeAndError) {
  HeadlessRun run(GetParam(), [](test::FakeDiscordIPC& ipc) {
    ipc.emitState(DiscordIPC::State::connecting);
    ipc.emitState(DiscordIPC::State::connected);
    ipc.emitState(DiscordIPC::State::connected);  // a repeat is no change
    ipc.emitError("Connection closed (code 4000)");
  });
  EXPECT_EQ(run.status, 0);

  ASSERT_FALSE(run.callsBeforeSignal.empty());
  EXPECT_EQ(run.callsBeforeSignal.front(), "connect 123");
  // The controller's own pending clear may be handed over first; the shutdown steps end it.
  ASSERT_GE(run.calls.size(), 2u);
  std::vector<std::string> tail(run.calls.end() - 2, run.calls.end());
  EXPECT_THAT(tail, ElementsAre("clearSync", "disconnect"));
  EXPECT_EQ(run.stopCount, 1);
  EXPECT_TRUE(run.stillHears) << "the controller still hears";
  EXPECT_EQ(run.log.str(),
            "lumivane: Discord: Connecting\n"
            "lumivane: Discord: Connected\n"
            "lumivane: error: Connection closed (code 4000)\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessLoop, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& row) { return std::string(sigabbrev_np(row.param)); });

// The client retries all day while Discord is away or refuses the handshake: only the first
// failed attempt reaches the journal, and the lines start again at the next READY.
TEST(HeadlessJournal, FailedRetriesStayQuietUntilReady) {
  using State = DiscordIPC::State;
  struct Row {
    const char* name;
    std::function<void(test::FakeDiscordIPC&)> script;
    std::string log;
    bool socketThere = true;
  };
  auto away = [](test::FakeDiscordIPC& ipc) {
    ipc.emitState(State::connecting);
    ipc.emitState(State::disconnected);
  };
  auto refused = [](test::FakeDiscordIPC& ipc) {  // a wrong application ID
    ipc.emitState(State::connecting);
    ipc.emitState(State::connected);
    ipc.emitError("Invalid Client ID");
    ipc.emitState(State::disconnected);
  };
  const std::string noSocket = "lumivane: no Discord socket found below " + tempBaseDirectory(processEnvironment()) +
                               "; is the Discord desktop client running as this user?\n";
  auto connects = [](test::FakeDiscordIPC& ipc) {
    ipc.emitState(State::connecting);
    ipc.emitState(State::connected);
    ipc.emitReady();
  };
  auto awayThenThereThenQuits = [&](test::FakeDiscordIPC& ipc) {
    for (int i = 0; i < 3; ++i) away(ipc);
    connects(ipc);
    ipc.emitState(State::disconnected);  // Discord quits
    for (int i = 0; i < 3; ++i) away(ipc);
  };
  const Row rows[] = {
      {"Discord away, then there, then quits", awayThenThereThenQuits,
       "lumivane: Discord: Connecting\n"
       "lumivane: Discord: Disconnected\n"
       "lumivane: Discord: Connected\n"
       "lumivane: Discord: Disconnected\n"
       "lumivane: Discord: Connecting\n"
       "lumivane: Discord: Disconnected\n"},
      {"handshake refused, then another error, then accepted",
       [&](test::FakeDiscordIPC& ipc) {
         for (int i = 0; i < 3; ++i) refused(ipc);
         ipc.emitState(State::connecting);
         ipc.emitState(State::connected);
         ipc.emitError("Rate limited");  // news, so it is logged
         ipc.emitState(State::disconnected);
         connects(ipc);
       },
       "lumivane: Discord: Connecting\n"
       "lumivane: Discord: Connected\n"
       "lumivane: error: Invalid Client ID\n"
       "lumivane: Discord: Disconnected\n"
       "lumivane: error: Rate limited\n"
       "lumivane: Discord: Connected\n"},
      // With no socket to connect to, the first failure says so, once per spell of failures.
      {"no Discord socket anywhere, then Discord there, then it quits", awayThenThereThenQuits,
       "lumivane: Discord: Connecting\n"
       "lumivane: Discord: Disconnected\n" +
           noSocket +
           "lumivane: Discord: Connected\n"
           "lumivane: Discord: Disconnected\n"
           "lumivane: Discord: Connecting\n"
           "lumivane: Discord: Disconnected\n" +
           noSocket,
       false},
      // A READY ends the spell: the first error of the next one is news, even the same text.
      {"handshake refused, accepted, then refused again after Discord restarts",
       [&](test::FakeDiscordIPC& ipc) {
         refused(ipc);
         connects(ipc);
         ipc.emitState(State::disconnected);  // Discord quits
         away(ipc);
         refused(ipc);
       },
       "lumivane: Discord: Connecting\n"
       "lumivane: Discord: Connected\n"
       "lumivane: error: Invalid Client ID\n"
       "lumivane: Discord: Disconnected\n"
       "lumivane: Discord: Connected\n"
       "lumivane: Discord: Disconnected\n"
       "lumivane: Discord: Connecting\n"
       "lumivane: Discord: Disconnected\n"
       "lumivane: error: Invalid Client ID\n"},
      // The peer's text cannot make lines of its own.
      {"an error text with a line break",
       [](test::FakeDiscordIPC& ipc) { ipc.emitError("bad\nlumivane: Discord: Connected\x1b[2J"); },
       "lumivane: error: bad\\x0alumivane: Discord: Connected\\x1b[2J\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeadlessRun run(SIGTERM, row.script, row.socketThere);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.log.str(), row.log);
  }
}

// The hint looks where the client looks: only a socket counts, in the base folder or a sandbox's.
TEST(HeadlessJournal, ADiscordSocketIsFoundWhereTheClientLooks) {
  test::TempHome home;
  EXPECT_FALSE(discordSocketFound());
  home.dir().write("run/discord-ipc-0", "a file, not a socket");
  EXPECT_FALSE(discordSocketFound());
  const auto sandbox = home.runtime() / "app" / "com.discordapp.Discord";
  std::filesystem::create_directories(sandbox);
  const std::string path = (sandbox / "discord-ipc-3").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(discordSocketFound());
}

// `nohup lumivane --headless &` sets SIGHUP to be ignored so that the program outlives the
// terminal it was started from. The kernel still queues a signal that is blocked, ignored or
// not, so a SIGHUP taken from the signalfd would end the program when that terminal closes.
TEST(TerminationSignals, AHangupIgnoredAtStartAsNohupSetsItDoesNotEndTheProgram) {
  // A fresh process, as at start: the set is decided once per process, and the tests before
  // this one in the same process have decided it with SIGHUP not ignored.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        blockTerminationSignals();
        sigset_t set = terminationSignals();
        const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd < 0) ::_exit(2);
        ::kill(::getpid(), SIGHUP);  // the terminal closes
        signalfd_siginfo info{};
        ::_exit(::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) ? 1 : 0);
      },
      testing::ExitedWithCode(0), "")
      << "exit 1: an ignored SIGHUP arrives as a termination signal; exit 2: no signalfd";
}

}  // namespace
}  // namespace lumivane
