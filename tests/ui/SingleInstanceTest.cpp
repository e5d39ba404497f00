// A second launch of the tray program asks the running one to show its panel and exits.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "testsupport/ChildProcess.h"
#include "testsupport/TempDir.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class SingleInstanceProgram : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(home.runtime()); }

  /// The tray program on the offscreen platform: no tray there, so it shows its window.
  std::unique_ptr<test::Child> launchFirst() {
    auto child = std::make_unique<test::Child>(std::vector<std::string>{LUMIVANE_PROGRAM}, env(), -1, false,
                                               (home.path() / "first.log").string());
    EXPECT_TRUE(test::eventually([&] { return listening(); })) << test::readFile(home.path() / "first.log");
    return child;
  }
  std::vector<std::string> env() const {
    return {"QT_QPA_PLATFORM=offscreen", "LUMIVANE_PANEL_DUMP=" + (home.path() / "panel.txt").string()};
  }
  std::filesystem::path socket() const { return home.runtime() / "com.vireline.lumivane.instance"; }
  sockaddr_un address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    return address;
  }
  /// Whether an instance accepts connections on the socket (not merely that the file exists).
  bool listening() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = address();
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  test::TempHome home;
};

TEST_F(SingleInstanceProgram, SecondLaunchAsksTheFirstToShowItsPanelAndExits) {
  auto first = launchFirst();
  // Only the user's own launches may ask: no one else may connect to the socket.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(socket()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  // The panel the first instance shows on its own at the start, out of the way.
  const auto panel = home.path() / "panel.txt";
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(panel); }))
      << test::readFile(home.path() / "first.log");
  std::filesystem::remove(panel);
  int status = -1;
  std::string errors;
  test::capture({LUMIVANE_PROGRAM}, env(), &status, &errors);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(errors, HasSubstr("already running; showing its panel"));
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(panel); }))
      << "the second launch said the panel was shown, yet the first instance showed none";
  EXPECT_FALSE(first->waitExit(0ms)) << "the first instance keeps running";

  ASSERT_TRUE(first->signal(SIGTERM));
  EXPECT_EQ(first->waitExit(20s), 0);
}

TEST_F(SingleInstanceProgram, SocketLeftByADeadInstanceDoesNotBlockTheNextLaunch) {
  // A socket file nobody listens on, as a crashed instance leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = address();
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ASSERT_FALSE(listening());

  auto first = launchFirst();
  int status = -1;
  std::string errors;
  test::capture({LUMIVANE_PROGRAM}, env(), &status, &errors);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(errors, HasSubstr("showing its panel")) << "the new instance took over the socket";
  ASSERT_TRUE(first->signal(SIGTERM));
  EXPECT_EQ(first->waitExit(20s), 0);
}

// The headless program holds the same lock but listens for no one. A tray launch meanwhile asks
// for a while, then gives up and exits: a second presence client would fight the first.
TEST_F(SingleInstanceProgram, LaunchWhileAnInstanceThatDoesNotAnswerRunsExitsSayingSo) {
  int lockFd = ::open((socket().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
  test::Child second({LUMIVANE_PROGRAM}, env(), -1, false, (home.path() / "second.log").string());
  const auto status = second.waitExit(40s);
  ::close(lockFd);
  if (!status) {
    EXPECT_TRUE(status.has_value()) << "the launch runs beside the instance holding the lock";
    ASSERT_TRUE(second.signal(SIGTERM));
    second.waitExit(20s);
    return;
  }
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(test::readFile(home.path() / "second.log"), HasSubstr("already running (headless, or not answering)"));
}

TEST_F(SingleInstanceProgram, LaunchWhileTheRunningInstanceQuitsTakesOverOnceItIsGone) {
  // An instance that is quitting still holds the lock and its socket, but no longer answers;
  // a launch in that moment must not give up for good once that instance has gone.
  int lockFd = ::open((socket().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = address();
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 4), 0);

  test::Child second({LUMIVANE_PROGRAM}, env(), -1, false, (home.path() / "second.log").string());
  pollfd waiting{server, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 20000), 1) << "the launch asks the running instance";
  // The quitting instance ends: lock and socket go, the question is never answered.
  ::close(server);
  ::unlink(socket().c_str());
  ::close(lockFd);

  EXPECT_TRUE(test::eventually([&] { return listening(); }))
      << "no instance runs after the launch: " << test::readFile(home.path() / "second.log");
  if (second.waitExit(std::chrono::milliseconds(0))) return;
  ASSERT_TRUE(second.signal(SIGTERM));
  EXPECT_EQ(second.waitExit(20s), 0);
}

}  // namespace
}  // namespace lumivane
