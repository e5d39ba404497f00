#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

#include "app/AppDelegate.h"
#include "app/Headless.h"
#include "app/PresenceController.h"
#include "settings/KeyValueStorage.h"
#include "support/Clock.h"
#include "support/RunLoop.h"
#include "support/TerminationSignals.h"
#include "testsupport/Fakes.h"

namespace lumivane {
namespace {

using ::testing::ElementsAre;

class NoLoginItem final : public LoginItemService {
 public:
  [[nodiscard]] bool isRegistered() const override { return false; }
  std::optional<std::string> registerItem() override { return std::nullopt; }
  std::optional<std::string> unregisterItem() override { return std::nullopt; }
};

class HeadlessLoop : public ::testing::TestWithParam<int> {};

// The signal is sent to the whole process; the loop must take it from its signalfd and run
// the shutdown steps on the main queue, then return 0.
TEST_P(HeadlessLoop, SignalRunsTheShutdownStepsAndLogsEachStateChangeAndError) {
  blockTerminationSignals();
  RunLoop mainQueue;
  MemoryStorage storage;
  storage.write("clientID", std::string("123"));
  NoLoginItem login;
  test::FakeClaudeSession* session = nullptr;
  test::FakeDiscordIPC* ipc = nullptr;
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
  std::ostringstream log;
  std::vector<std::string> callsBeforeSignal;
  // Runs once launching has finished (queued behind the loop's own first task).
  mainQueue.async([&] {
    mainQueue.async([&] {
      ipc->emitState(DiscordIPC::State::connecting);
      ipc->emitState(DiscordIPC::State::connected);
      ipc->emitState(DiscordIPC::State::connected);  // a repeat is no change
      ipc->emitError("Connection closed (code 4000)");
      callsBeforeSignal = ipc->calls;
      ::kill(::getpid(), GetParam());
    });
  });
  EXPECT_EQ(runHeadlessLoop(delegate, mainQueue, log), 0);

  ASSERT_FALSE(callsBeforeSignal.empty());
  EXPECT_EQ(callsBeforeSignal.front(), "connect 123");
  // The controller's own pending clear may be handed over first; the shutdown steps end it.
  ASSERT_GE(ipc->calls.size(), 2u);
  std::vector<std::string> tail(ipc->calls.end() - 2, ipc->calls.end());
  EXPECT_THAT(tail, ElementsAre("clearSync", "disconnect"));
  EXPECT_EQ(session->stopCount, 1);
  EXPECT_EQ(delegate.controller().discordState(), DiscordIPC::State::connected) << "the controller still hears";
  EXPECT_EQ(log.str(),
            "lumivane: Discord: Connecting\n"
            "lumivane: Discord: Connected\n"
            "lumivane: error: Connection closed (code 4000)\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessLoop, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& row) { return std::string(sigabbrev_np(row.param)); });

// `nohup lumivane --headless &` sets SIGHUP to be ignored so that the program outlives the
// terminal it was started from. The kernel still queues a signal that is blocked, ignored or
// not, so a SIGHUP taken from the signalfd would end the program when that terminal closes.
TEST(TerminationSignals, AHangupIgnoredAtStartAsNohupSetsItDoesNotEndTheProgram) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Alone in the child: the mask and the disposition stay out of the other tests.
    ::signal(SIGHUP, SIG_IGN);
    blockTerminationSignals();
    sigset_t set = terminationSignals();
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) ::_exit(2);
    ::kill(::getpid(), SIGHUP);  // the terminal closes
    signalfd_siginfo info{};
    ::_exit(::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_NE(WEXITSTATUS(status), 2) << "no signalfd";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an ignored SIGHUP arrives as a termination signal";
}

}  // namespace
}  // namespace lumivane
