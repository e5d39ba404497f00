// The real program with --headless on a temp home, against the scripted Discord peer.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "testsupport/ChildProcess.h"
#include "testsupport/TempDir.h"
#include "testsupport/Transcripts.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::readFile;
using ::testing::HasSubstr;

class HeadlessProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    home.dir().write("home/.claude/projects/-work-demo/session.jsonl",
                     test::assistantEntryNow("/nonexistent/demo-project", "claude-sonnet-4-5", 1500, 10));
    int status = -1;
    test::capture({LUMIVANE_BINARY, "--set", "clientID=123456789012345678"}, {}, &status);
    ASSERT_EQ(status, 0);
    peer = std::make_unique<test::Child>(
        std::vector<std::string>{LUMIVANE_FAKE_PEER, "--runtime-dir", home.runtime().string(), "--log", peerLog()},
        std::vector<std::string>{}, -1, true);
    ASSERT_TRUE(eventually([&] { return readFile(peerLog()).find("\"listening\"") != std::string::npos; }));
  }
  std::string peerLog() const { return (home.path() / "peer.jsonl").string(); }
  std::unique_ptr<test::Child> headless(const std::string& log) const {
    return std::make_unique<test::Child>(std::vector<std::string>{LUMIVANE_BINARY, "--headless"},
                                         std::vector<std::string>{}, -1, false, (home.path() / log).string());
  }

  test::TempHome home;
  std::unique_ptr<test::Child> peer;
};

TEST_F(HeadlessProgram, ShowsTheSessionAndSigtermClearsThePresenceAndExitsZero) {
  auto app = headless("app.log");
  // READY may come before the first scan has found the session: then a clear goes out first,
  // and the session's activity after it.
  ASSERT_TRUE(eventually([&] { return readFile(peerLog()).find("demo-project") != std::string::npos; }, 30s))
      << readFile(peerLog()) << readFile(home.path() / "app.log");
  std::string sent = readFile(peerLog());
  EXPECT_THAT(sent, HasSubstr("SET_ACTIVITY"));
  EXPECT_THAT(sent, HasSubstr("1.5K tokens"));
  // The main thread logs the state change on its own turn, which may come after the io thread
  // has already sent the activity that follows READY.
  EXPECT_TRUE(eventually([&] {
    return readFile(home.path() / "app.log").find("lumivane: Discord: Connected\n") != std::string::npos;
  })) << readFile(home.path() / "app.log");

  ASSERT_TRUE(app->signal(SIGTERM));
  EXPECT_EQ(app->waitExit(15s), 0);
  ASSERT_TRUE(eventually([&] { return readFile(peerLog()).find("\"closed\"") != std::string::npos; }));
  std::string log = readFile(peerLog());
  // The last clear, not one sent before the session was found.
  auto clear = log.rfind("\\\"activity\\\":null");
  ASSERT_NE(clear, std::string::npos) << log;
  EXPECT_GT(clear, log.find("demo-project")) << log;
  EXPECT_LT(clear, log.find("\"event\":\"closed\"")) << "the clear arrives before the socket closes";
}

TEST_F(HeadlessProgram, SecondInstanceExitsAtOnceWithoutConnecting) {
  auto first = headless("first.log");
  ASSERT_TRUE(eventually([&] { return readFile(peerLog()).find("\"connected\"") != std::string::npos; }, 30s));
  auto second = headless("second.log");
  EXPECT_EQ(second->waitExit(15s), 0);
  EXPECT_EQ(readFile(home.path() / "second.log"), "lumivane: already running\n");
  ASSERT_TRUE(first->signal(SIGINT));
  EXPECT_EQ(first->waitExit(15s), 0);
  EXPECT_THAT(readFile(peerLog()), ::testing::Not(HasSubstr("\"connection\":2"))) << "one client only";
}

// The journal lines go to whatever took standard error, a pipe into a logger for one. A reader
// that went away (the logger ended, or was restarted) must not take the program with it: the
// lines that follow are lost, and the presence goes on.
TEST_F(HeadlessProgram, AJournalPipeWhoseReaderWentAwayDoesNotEndTheProgram) {
  const auto journal = home.path() / "journal";
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  int reader = ::open(journal.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  test::Child app({LUMIVANE_BINARY, "--headless"}, {}, -1, false, journal.string());
  ASSERT_TRUE(eventually([&] { return readFile(peerLog()).find("SET_ACTIVITY") != std::string::npos; }, 30s));
  ::close(reader);
  // Discord going away is a journal line.
  ASSERT_TRUE(peer->signal(SIGTERM));
  ASSERT_TRUE(peer->waitExit(15s).has_value());
  EXPECT_EQ(app.waitExit(5s), std::nullopt) << "the program ended when a journal line could not be written";
  if (app.signal(SIGTERM)) {
    EXPECT_EQ(app.waitExit(15s), 0);
  }
}

// A stop that finds a scan still reading (a day's long transcript, read afresh at launch) waits
// for it a while only; the program must still end cleanly, not crash in its exit while the scan
// thread reads on.
TEST_F(HeadlessProgram, SigtermDuringALongScanStillExitsZero) {
  {
    // Short lines cost the reader the most per byte: tens of megabytes take seconds.
    std::string lines;
    for (int i = 0; i < (1 << 20); ++i) lines += "1\n";
    const auto folder = home.home() / ".claude/projects/-work-big";
    std::filesystem::create_directories(folder);
    std::ofstream big(folder / "big.jsonl", std::ios::binary);
    for (int i = 0; i < 32; ++i) big << lines;
    ASSERT_TRUE(big.flush());
  }
  auto app = headless("app.log");
  ASSERT_TRUE(eventually(
      [&] { return readFile(home.path() / "app.log").find("lumivane: Discord: Connected\n") != std::string::npos; },
      30s))
      << readFile(home.path() / "app.log");
  ASSERT_TRUE(app->signal(SIGTERM));
  EXPECT_EQ(app->waitExit(30s), 0) << readFile(home.path() / "app.log");
}

TEST(HeadlessProgramSettings, SaysAtStartWhyNothingWillReachDiscord) {
  struct Row {
    std::vector<std::string> set;
    const char* says;
  };
  const Row rows[] = {
      {{"--set", "clientID="},
       "lumivane: no Discord application ID is set; store one with lumivane --set clientID=ID and restart\n"},
      {{"--set", "clientID=  "}, "no Discord application ID is set"},
      {{"--set", "clientID=123456789012345678", "--set", "presenceEnabled=false"},
       "lumivane: presence is switched off (presenceEnabled=false); nothing is sent to Discord\n"},
  };
  for (const auto& row : rows) {
    test::TempHome home;
    std::vector<std::string> args{LUMIVANE_BINARY};
    args.insert(args.end(), row.set.begin(), row.set.end());
    int status = -1;
    test::capture(args, {}, &status);
    ASSERT_EQ(status, 0);
    const auto log = home.path() / "app.log";
    test::Child app({LUMIVANE_BINARY, "--headless"}, {}, -1, false, log.string());
    EXPECT_TRUE(eventually([&] { return readFile(log).find(row.says) != std::string::npos; }, 30s)) << readFile(log);
    ASSERT_TRUE(app.signal(SIGTERM));
    EXPECT_EQ(app.waitExit(15s), 0);
  }
}

}  // namespace
}  // namespace lumivane
