// `lumivane --status` end to end: the real binary on a temp home with a small transcript tree
// and a temporary git repository.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "SessionTestSupport.h"

namespace lumivane {
namespace {

using test::entry;
using test::ScopedEnv;
using test::setMtime;
using test::TempHome;

struct Output {
  int status = -1;
  std::string out;
};

Output lumivane(const std::string& args) {
  Output run;
  std::string command = std::string(LUMIVANE_BINARY) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class Status : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/git")) GTEST_SKIP() << "/usr/bin/git is not installed";
    repo_ = home_.path() / "work" / "demo";
    std::filesystem::create_directories(repo_);
    std::string git = "/usr/bin/git -C '" + repo_.string() + "' ";
    ASSERT_EQ(std::system((git + "init -q").c_str()), 0);
    ASSERT_EQ(std::system((git + "remote add origin https://example.com/team/demo-app.git").c_str()), 0);

    now_ = SystemClock::instance().nowMs();
    std::string cwd = R"({"type":"user","cwd":")" + repo_.string() + R"(","timestamp":"2020-01-01T00:00:00Z"})";
    // One response written as two lines, and one more response a minute later.
    transcript_ = home_.home() / ".claude" / "projects" / "-work-demo" / "s.jsonl";
    std::filesystem::create_directories(transcript_.parent_path());
    home_.dir().write(transcript_.lexically_relative(home_.path()),
                      cwd + "\n" + entry(now_ - 120000, 1000, 100, "msg_1", "req_1") + "\n" +
                          entry(now_ - 119000, 1000, 234, "msg_1", "req_1") + "\n" +
                          entry(now_ - 60000, 10, 0, "msg_2", "req_2") + "\n");
    setMtime(transcript_, now_ - 1000);
  }

  TempHome home_;
  std::filesystem::path repo_;
  std::filesystem::path transcript_;
  std::int64_t now_ = 0;
};

TEST_F(Status, JsonShowsTheSessionAndTheActivityDiscordWouldGet) {
  Output run = lumivane("--status --json");
  ASSERT_EQ(run.status, 0) << run.out;
  auto result = nlohmann::json::parse(run.out);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.size(), 2u);
  const auto& session = result.at("session");
  EXPECT_EQ(session.at("projectName"), "demo-app");
  EXPECT_EQ(session.at("model"), "Opus 4.1");
  EXPECT_EQ(session.at("totalTokens"), 1234 + 10);
  EXPECT_EQ(session.at("lastModified"), now_ - 1000);
  // Active since the first entry: its gaps are all shorter than five minutes, the trailing one too.
  std::int64_t start = session.at("startEpochMs");
  EXPECT_EQ(start, now_ - 120000);
  const auto& activity = result.at("activity");
  EXPECT_EQ(activity.at("type"), 0);
  EXPECT_EQ(activity.at("name"), "Opus 4.1");
  EXPECT_EQ(activity.at("details"), "Working on: demo-app");
  EXPECT_EQ(activity.at("state"), "1.2K tokens");
  EXPECT_EQ(activity.at("timestamps").at("start"), start);
  EXPECT_EQ(activity.at("buttons").at(0).at("label"), "What is Claude Code");
}

TEST_F(Status, NoActivityDuringDoNotDisturbAndNoSessionWhenNothingIsThere) {
  ASSERT_EQ(lumivane("--set doNotDisturb=true").status, 0);
  auto result = nlohmann::json::parse(lumivane("--status --json").out);
  EXPECT_TRUE(result.at("session").is_object());
  EXPECT_TRUE(result.at("activity").is_null());

  Output human = lumivane("--status");
  EXPECT_EQ(human.status, 0);
  EXPECT_NE(human.out.find("Session: demo-app"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("Activity: none (do not disturb is on)"), std::string::npos) << human.out;

  // Presence switched off says so too, whatever do not disturb says.
  ASSERT_EQ(lumivane("--set doNotDisturb=false --set presenceEnabled=false").status, 0);
  EXPECT_TRUE(nlohmann::json::parse(lumivane("--status --json").out).at("activity").is_null());
  human = lumivane("--status");
  EXPECT_NE(human.out.find("Activity: none (presence is off)"), std::string::npos) << human.out;

  ScopedEnv elsewhere("CLAUDE_CONFIG_DIR", (home_.path() / "empty").string());
  Output empty = lumivane("--status --json");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(nlohmann::json::parse(empty.out), nlohmann::json::parse(R"({"session":null,"activity":null})"));
}

// The window is a setting a user may have made a day or a month long: it reads as `--get`
// gives it, not as "2.592e+06".
TEST_F(Status, TheHumanFormGivesTheIdleWindowAsTheSettingReads) {
  ScopedEnv elsewhere("CLAUDE_CONFIG_DIR", (home_.path() / "empty").string());
  // Before Claude Code's first run there is no folder to look in, and no window to blame.
  Output first = lumivane("--status");
  EXPECT_NE(
      first.out.find("No active session: " + (home_.path() / "empty" / "projects").string() + " does not exist\n"),
      std::string::npos)
      << first.out;
  std::filesystem::create_directories(home_.path() / "empty" / "projects");
  for (const char* seconds : {"2592000", "300.5", "90"}) {
    ASSERT_EQ(lumivane(std::string("--set idleWindowSeconds=") + seconds).status, 0);
    Output human = lumivane("--status");
    EXPECT_NE(human.out.find(std::string(" changed in the last ") + seconds + " s\n"), std::string::npos) << human.out;
  }
}

// Without an application ID the program never connects, so nothing reaches Discord. The
// human form is what a user runs to find out why the profile shows nothing: an activity line
// there reads as if it were on show. With an ID set, the line is what Discord gets.
TEST_F(Status, TheHumanFormSaysNothingReachesDiscordWithoutAnApplicationID) {
  struct Row {
    const char* set;
    bool saysNoID;
  };
  for (const Row& row :
       {Row{"clientID=", true}, Row{"'clientID=  '", true}, Row{"clientID=123456789012345678", false}}) {
    SCOPED_TRACE(row.set);
    ASSERT_EQ(lumivane(std::string("--set ") + row.set).status, 0);
    Output human = lumivane("--status");
    EXPECT_EQ(human.status, 0);
    EXPECT_NE(human.out.find("Session: demo-app"), std::string::npos) << human.out;
    const bool saysNoID = human.out.find("no Discord application ID is set") != std::string::npos;
    EXPECT_EQ(saysNoID, row.saysNoID) << human.out;
    const bool showsActivity =
        human.out.find("Activity: Opus 4.1 | Working on: demo-app | 1.2K tokens") != std::string::npos;
    EXPECT_EQ(showsActivity, !row.saysNoID) << human.out;
  }
}

// The human form of the session: the time active today in hours, minutes and seconds, and the
// transcript's last change in local time, to the second.
TEST_F(Status, TheHumanFormShowsTheActiveTimeAndTheLastChange) {
  // Active since an hour and 21 minutes ago: an entry every four minutes, within the gap that
  // still counts, the last one a minute ago.
  std::string lines;
  int n = 0;
  const std::int64_t startMs = now_ - 4'860'000;
  for (std::int64_t at = startMs; at <= now_ - 60'000; at += 240'000, ++n)
    lines += entry(at, 1, 0, "msg_" + std::to_string(n), "req_" + std::to_string(n)) + "\n";
  ASSERT_EQ(n, 21);
  home_.dir().write(transcript_.lexically_relative(home_.path()), lines);
  const std::int64_t changedMs = now_ - 1000;
  setMtime(transcript_, changedMs);

  const std::int64_t before = SystemClock::instance().nowMs();
  Output human = lumivane("--status");
  const std::int64_t after = SystemClock::instance().nowMs();
  ASSERT_EQ(human.status, 0);
  // The seconds are those between the first entry and the run: between the clock read before
  // it and the one after.
  std::smatch active;
  ASSERT_TRUE(std::regex_search(human.out, active, std::regex("\n  Active today: (\\d+)h (\\d\\d)m (\\d\\d)s\n")))
      << human.out;
  const std::int64_t shown = std::stoll(active[1]) * 3600 + std::stoll(active[2]) * 60 + std::stoll(active[3]);
  EXPECT_GE(shown, (before - startMs) / 1000) << human.out;
  EXPECT_LE(shown, (after - startMs) / 1000) << human.out;
  ::tzset();  // the zone of the temp home, which the program runs in too
  const std::time_t changed = changedMs / 1000;
  std::tm local{};
  ASSERT_TRUE(::localtime_r(&changed, &local));
  char expected[64];
  ASSERT_GT(std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local), 0U);
  EXPECT_NE(human.out.find(std::string("\n  Last transcript change: ") + expected + "\n"), std::string::npos)
      << human.out;
}

// A transcript that names no model (only "<synthetic>" entries): the JSON form says null, the
// human form "none". Entries stamped ahead of the clock (a transcript from a machine whose
// clock runs fast) are active from now on, never for a negative time.
TEST_F(Status, ASessionWithoutAModelOrStartedAheadOfTheClockReadsSoundly) {
  home_.dir().write(transcript_.lexically_relative(home_.path()),
                    entry(now_ - 60000, 10, 0, "msg_1", "req_1", "<synthetic>") + "\n" +
                        entry(now_ + 600000, 10, 0, "msg_2", "req_2", "<synthetic>") + "\n");
  setMtime(transcript_, now_ - 1000);
  auto result = nlohmann::json::parse(lumivane("--status --json").out);
  ASSERT_TRUE(result.at("session").is_object()) << result.dump();
  EXPECT_TRUE(result.at("session").at("model").is_null()) << result.dump();

  home_.dir().write(transcript_.lexically_relative(home_.path()),
                    entry(now_ + 600000, 10, 0, "msg_2", "req_2", "<synthetic>") + "\n");
  setMtime(transcript_, now_ - 1000);
  Output human = lumivane("--status");
  ASSERT_EQ(human.status, 0);
  EXPECT_NE(human.out.find("\n  Model: none\n"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("\n  Active today: 0h 00m 00s\n"), std::string::npos) << human.out;
}

// The human form goes straight to a terminal. A project name comes from outside: a folder
// name, or the origin address in a repository's own config, which an unpacked archive brings
// along. Escape sequences in it must not reach the terminal, where they retitle the window,
// clear the screen or, in some terminals, set the clipboard.
TEST_F(Status, ControlCharactersInTheProjectNameDoNotReachTheTerminal) {
  const std::string hostile = "\x1b]52;c;ZWNobyBvd25lZA==\x07\x1b[2Jdemo";
  struct Row {
    const char* name;
    bool viaRemote;
  };
  for (const Row& row : {Row{"origin address", true}, Row{"folder name", false}}) {
    SCOPED_TRACE(row.name);
    std::string cwd = repo_.string();
    if (row.viaRemote) {
      const std::string url = "https://example.com/team/" + hostile + ".git";
      ASSERT_EQ(
          std::system(("/usr/bin/git -C '" + repo_.string() + "' config remote.origin.url '" + url + "'").c_str()), 0);
    } else {
      cwd = (home_.path() / "elsewhere").string() + "/\\u001b]52;c;ZWNobyBvd25lZA==\\u0007\\u001b[2Jdemo";
    }
    home_.dir().write(transcript_.lexically_relative(home_.path()),
                      R"({"type":"user","cwd":")" + cwd + R"(","timestamp":"2020-01-01T00:00:00Z"})" + "\n" +
                          entry(now_ - 60000, 10, 0, "msg_2", "req_2") + "\n");
    setMtime(transcript_, now_ - 1000);

    Output human = lumivane("--status");
    ASSERT_EQ(human.status, 0);
    // Shown escaped: the raw text would act on the terminal running the tests.
    ASSERT_NE(human.out.find("Session: "), std::string::npos) << testing::PrintToString(human.out);
    EXPECT_EQ(human.out.find_first_of("\x1b\x07"), std::string::npos) << testing::PrintToString(human.out);
  }
}

}  // namespace
}  // namespace lumivane
