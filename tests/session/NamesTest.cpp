// Timestamps, the local day, model display names and project names.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "SessionTestSupport.h"
#include "session/ModelNames.h"
#include "session/ProjectNaming.h"
#include "session/Timestamps.h"

namespace lumivane {
namespace {

using test::ScopedTZ;
using test::TempDir;
using test::TempHome;

struct EpochCase {
  const char* name;
  const char* text;
  std::optional<std::int64_t> ms;
};
// Test names show the row, not its bytes.
void PrintTo(const EpochCase& row, std::ostream* os) { *os << row.name; }

class EpochMs : public testing::TestWithParam<EpochCase> {};

TEST_P(EpochMs, ParsesExactlyTheTwoForms) { EXPECT_EQ(epochMs(GetParam().text), GetParam().ms) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Table, EpochMs,
    testing::Values(EpochCase{"plainZ", "2025-06-01T09:30:15Z", 1748770215000},
                    EpochCase{"fractionZ", "2025-06-01T09:30:15.250Z", 1748770215250},
                    EpochCase{"positiveOffset", "2025-06-01T11:30:15.250+02:00", 1748770215250},
                    EpochCase{"negativeOffset", "2025-06-01T04:30:15-05:00", 1748770215000},
                    EpochCase{"oneDigitFraction", "2025-06-01T09:30:15.5Z", 1748770215500},
                    EpochCase{"longFractionTruncates", "2025-06-01T09:30:15.123999Z", 1748770215123},
                    EpochCase{"leapDay", "2024-02-29T00:00:00Z", 1709164800000},
                    EpochCase{"beforeEpochTruncatesTowardZero", "1969-12-31T23:59:59.9995Z", 0},
                    EpochCase{"noDesignator", "2025-06-01T09:30:15", std::nullopt},
                    EpochCase{"noDesignatorFraction", "2025-06-01T09:30:15.250", std::nullopt},
                    EpochCase{"spaceSeparator", "2025-06-01 09:30:15Z", std::nullopt},
                    EpochCase{"lowerCase", "2025-06-01t09:30:15z", std::nullopt},
                    EpochCase{"month13", "2025-13-01T00:00:00Z", std::nullopt},
                    EpochCase{"february29NonLeap", "2025-02-29T00:00:00Z", std::nullopt},
                    EpochCase{"hour24", "2025-06-01T24:00:00Z", std::nullopt},
                    EpochCase{"minute60", "2025-06-01T09:60:00Z", std::nullopt},
                    EpochCase{"offsetHours24", "2025-06-01T09:30:15+24:00", std::nullopt},
                    EpochCase{"offsetMinutes60", "2025-06-01T09:30:15+02:60", std::nullopt},
                    EpochCase{"february29OfACenturyYear", "2100-02-29T00:00:00Z", std::nullopt},
                    EpochCase{"february29Of2000", "2000-02-29T00:00:00Z", 951782400000},
                    EpochCase{"emptyFraction", "2025-06-01T09:30:15.Z", std::nullopt},
                    EpochCase{"offsetWithoutColon", "2025-06-01T09:30:15+0200", std::nullopt},
                    EpochCase{"offsetWithAnotherSeparator", "2025-06-01T09:30:15+02.00", std::nullopt},
                    EpochCase{"offsetHoursOnly", "2025-06-01T09:30:15+02", std::nullopt},
                    EpochCase{"trailingText", "2025-06-01T09:30:15Zjunk", std::nullopt},
                    EpochCase{"dateOnly", "2025-06-01", std::nullopt},
                    EpochCase{"epochNumber", "1748770215", std::nullopt}, EpochCase{"empty", "", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

struct DayCase {
  const char* name;
  const char* tz;
  std::int64_t nowMs;
  std::int64_t startMs;
};
// Test names show the row, not its bytes.
void PrintTo(const DayCase& row, std::ostream* os) { *os << row.name; }

class DayStart : public testing::TestWithParam<DayCase> {};

TEST_P(DayStart, IsTheFirstInstantOfTheLocalDay) {
  ScopedTZ tz(GetParam().tz);
  EXPECT_EQ(dayStartMs(GetParam().nowMs), GetParam().startMs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DayStart,
    testing::Values(
        // 2026-06-15T12:00Z; day start 2026-06-15T00:00Z.
        DayCase{"utc", "UTC0", 1781524800000, 1781481600000},
        // 14:00 CEST: the day began at 22:00Z the day before.
        DayCase{"berlinSummer", "CET-1CEST,M3.5.0,M10.5.0/3", 1781524800000, 1781474400000},
        // Clocks jump from 00:00 to 01:00 on Sunday 2026-11-01: the day starts at 01:00 local (03:00Z).
        DayCase{"midnightSkipped", "<-03>3<-02>,M11.1.0/0,M2.3.0/0", 1793534400000, 1793502000000},
        // Clocks go back from 01:00 to 00:00: midnight occurs at 03:00Z and again at 04:00Z.
        DayCase{"midnightTwice", "<-04>4<-03>,M3.2.0/0,M11.1.0/1", 1793534400000, 1793502000000},
        DayCase{"exactlyMidnight", "UTC0", 1781481600000, 1781481600000},
        DayCase{"lastMillisecond", "UTC0", 1781481599999, 1781395200000}),
    [](const auto& row) { return std::string(row.param.name); });

// A laptop that travels with its zone set automatically changes zone under a program that runs
// for weeks. The C library notices a new zone (in TZ, or in the system's zone file) only when
// it is looked up afresh; the day must then start at the new zone's midnight.
TEST(DayStartAcrossAZoneChange, FollowsTheZoneInForceNow) {
  ScopedTZ utc("UTC0");
  constexpr std::int64_t noonUTC = 1781524800000;  // 2026-06-15T12:00Z
  ASSERT_EQ(dayStartMs(noonUTC), 1781481600000);
  test::ScopedEnv moved("TZ", "<+10>-10");
  // 22:00 on 2026-06-15 in UTC+10: the day began at 2026-06-14T14:00Z.
  EXPECT_EQ(dayStartMs(noonUTC), 1781445600000);
}

// A zone file with one fixed UTC offset and no transitions, as the system's zone link names.
std::string fixedZoneFile(std::int32_t utcOffsetSeconds) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string data = std::string("TZif") + std::string(16, '\0');
  for (std::uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) data += be32(count);  // one type, "ZZZ"
  data += be32(static_cast<std::uint32_t>(utcOffsetSeconds)) + std::string(2, '\0');
  return data + std::string("ZZZ", 4);
}

// TZ may name the zone file itself, with the leading colon or without it (the C library reads
// a file either way), so that the zone follows the system settings. Changing the zone there
// replaces that file; the day must then follow, also when the file was replaced after the
// zone had been read (the settings store reads it at startup) but before the first day was
// computed: a laptop started at home and first used for coding after a flight.
struct ZoneFileCase {
  const char* name;
  const char* prefix;
  bool dayComputedBeforeTheChange;
};
void PrintTo(const ZoneFileCase& row, std::ostream* os) { *os << row.name; }

class DayStartAcrossAZoneFileChange : public testing::TestWithParam<ZoneFileCase> {};

TEST_P(DayStartAcrossAZoneFileChange, FollowsTheZoneFileThatTZNames) {
  constexpr std::int64_t noonUTC = 1781524800000;  // 2026-06-15T12:00Z
  {
    // Whatever zone file earlier tests named is forgotten.
    ScopedTZ utc("UTC0");
    ASSERT_EQ(dayStartMs(noonUTC), 1781481600000);
  }
  TempDir dir;
  const auto zone = dir.write("localtime", fixedZoneFile(10 * 3600));
  ScopedTZ tz(GetParam().prefix + zone.string());  // the zone is read here, as at startup
  // 22:00 on 2026-06-15 in UTC+10: the day began at 2026-06-14T14:00Z.
  if (GetParam().dayComputedBeforeTheChange) {
    ASSERT_EQ(dayStartMs(noonUTC), 1781445600000);
  }
  // Replaced as the system replaces it: a new file renamed over the old one.
  std::filesystem::rename(dir.write("localtime.new", fixedZoneFile(3 * 3600)), zone);
  // 15:00 in UTC+3: the day began at 2026-06-14T21:00Z.
  EXPECT_EQ(dayStartMs(noonUTC), 1781470800000);
}

INSTANTIATE_TEST_SUITE_P(Table, DayStartAcrossAZoneFileChange,
                         testing::Values(ZoneFileCase{"withColon", ":", true}, ZoneFileCase{"withoutColon", "", true},
                                         ZoneFileCase{"replacedBeforeTheFirstDay", ":", false}),
                         [](const auto& row) { return std::string(row.param.name); });

struct ModelCase {
  const char* name;
  const char* raw;
  const char* pretty;
};
// Test names show the row, not its bytes.
void PrintTo(const ModelCase& row, std::ostream* os) { *os << row.name; }

class PrettyModel : public testing::TestWithParam<ModelCase> {};

TEST_P(PrettyModel, GivesFamilyAndVersion) { EXPECT_EQ(prettyModel(GetParam().raw), GetParam().pretty); }

INSTANTIATE_TEST_SUITE_P(Table, PrettyModel,
                         testing::Values(ModelCase{"opusDated", "claude-opus-4-1-20250805", "Opus 4.1"},
                                         ModelCase{"versionBeforeFamily", "claude-3-5-haiku-20241022", "Haiku 3.5"},
                                         ModelCase{"dotStays", "claude-opus-4.5", "Opus 4.5"},
                                         ModelCase{"dateBecomesMinor", "claude-sonnet-4-20250514", "Sonnet 4.20250514"},
                                         ModelCase{"dashThenLetter", "claude-3-opus-20240229", "Opus 3"},
                                         ModelCase{"noDigits", "CLAUDE-OPUS", "Opus"},
                                         ModelCase{"opusBeforeSonnet", "sonnet-opus-1", "Opus 1"},
                                         ModelCase{"fable", "fable-2", "Fable 2"},
                                         ModelCase{"unknownFamilyUnchanged", "local-model-7", "local-model-7"},
                                         ModelCase{"kelvinSignLowersToK", "HAI\xE2\x84\xAAU-9", "Haiku 9"},
                                         ModelCase{"dottedIAlsoNoMatch", "HA\xC4\xB0KU-9", "HA\xC4\xB0KU-9"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ProjectNames, LastPathComponentAndDerivedNames) {
  const std::pair<const char*, const char*> components[] = {{"/work/webapp", "webapp"},
                                                            {"/work/webapp/", "webapp"},
                                                            {"webapp", "webapp"},
                                                            {"/", "/"},
                                                            {"", ""},
                                                            {"a//", "a"}};
  for (auto [path, last] : components) EXPECT_EQ(lastPathComponent(path), last) << path;
  const std::pair<const char*, const char*> derived[] = {{"-Users-alice-code-webapp", "webapp"},
                                                         {"-Users-alice-code-my-app", "app"},
                                                         {"webapp", "webapp"},
                                                         {"---", "---"},
                                                         {"", ""},
                                                         {"trailing-", "trailing"}};
  for (auto [name, project] : derived) EXPECT_EQ(deriveProjectName(name), project) << name;
}

TEST(ProjectNames, RunProcessFailuresAreAbsent) {
  EXPECT_EQ(runProcess("/bin/sh", {"-c", "printf '  out \\n'"}, std::chrono::seconds(10)), "out");
  EXPECT_EQ(runProcess("/bin/sh", {"-c", "echo out; exit 1"}, std::chrono::seconds(10)), std::nullopt);
  EXPECT_EQ(runProcess("/bin/sh", {"-c", "printf '\\377'"}, std::chrono::seconds(10)), std::nullopt);
  EXPECT_EQ(runProcess("/bin/sh", {"-c", "printf ' \\n'"}, std::chrono::seconds(10)), std::nullopt);
  EXPECT_EQ(runProcess("/nonexistent/git", {}, std::chrono::seconds(10)), std::nullopt);
}

// git runs beside the program's own standard streams: what it says on stderr (a folder that is
// not a repository, every scan) must not reach the terminal or the journal, and it must not read
// from the program's input. Nor may it inherit the termination signals the program blocks: a
// signal to the process group must stop it.
TEST(ProjectNames, TheChildNeitherSharesTheProgramsStreamsNorItsBlockedSignals) {
  TempDir dir;
  const auto errors = dir.path() / "stderr";
  {
    // Standard error into a file and standard input from a pipe with a line waiting in it.
    std::fflush(stderr);
    const int savedErr = ::dup(STDERR_FILENO);
    const int savedIn = ::dup(STDIN_FILENO);
    const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::write(input[1], "typed\n", 6), 6);
    ::close(input[1]);
    ::dup2(file, STDERR_FILENO);
    ::dup2(input[0], STDIN_FILENO);
    ::close(file);
    ::close(input[0]);
    const auto said = runProcess("/bin/sh", {"-c", "echo noise >&2; echo out"}, std::chrono::seconds(10));
    const auto read = runProcess("/bin/sh", {"-c", "cat"}, std::chrono::seconds(10));
    ::dup2(savedErr, STDERR_FILENO);
    ::dup2(savedIn, STDIN_FILENO);
    ::close(savedErr);
    ::close(savedIn);
    EXPECT_EQ(said, "out");
    EXPECT_EQ(read, std::nullopt) << "the child read the program's input";
  }
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "") << "the child's stderr reached the program's";

  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &saved), 0);
  const auto out = runProcess("/bin/sh", {"-c", "kill -TERM $$; echo survived"}, std::chrono::seconds(10));
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
  EXPECT_EQ(out, std::nullopt) << "the child kept the blocked termination signal";
}

TEST(ProjectNames, AHungProcessIsKilledAtItsTimeLimit) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runProcess("/bin/sh", {"-c", "sleep 30"}, std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The limit covers the whole run, not only the output: a process that has closed its
// output and goes on running is killed too.
TEST(ProjectNames, AProcessThatClosesItsOutputAndHangsIsKilledAtItsTimeLimit) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runProcess("/bin/sh", {"-c", "echo out; exec >&-; sleep 20"}, std::chrono::milliseconds(200)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

class RepoName : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/git")) GTEST_SKIP() << "/usr/bin/git is not installed";
  }
  // A repository at `relative` with an origin remote `url` (none when empty); returns its path.
  std::string repo(const std::string& relative, const std::string& url) {
    auto dir = home_.path() / relative;
    std::filesystem::create_directories(dir);
    git({"-C", dir.string(), "init", "-q"});
    if (!url.empty()) git({"-C", dir.string(), "remote", "add", "origin", url});
    return dir.string();
  }
  static void git(const std::vector<std::string>& args) {
    std::string command = "/usr/bin/git";
    for (const auto& a : args) command += " '" + a + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  TempHome home_;
  ProjectNaming naming_;
};

TEST_F(RepoName, TakesTheOriginRemotesLastComponent) {
  const std::pair<const char*, const char*> remotes[] = {{"https://example.com/alice/web-app.git", "web-app"},
                                                         {"https://example.com/alice/web-app", "web-app"},
                                                         {"https://example.com/alice/web-app/", "web-app"},
                                                         {"server:web-app.git", "server:web-app"},
                                                         {"https://example.com/alice/web-app.GIT", "web-app.GIT"},
                                                         {"https://example.com/alice/.git", "r5"},
                                                         {"https://example.com/alice/legit", "legit"}};
  int i = 0;
  for (auto [url, name] : remotes) {
    std::string dir = repo("r" + std::to_string(i++), url);
    EXPECT_EQ(naming_.repoName(dir), name) << url;
  }
}

TEST_F(RepoName, FallsBackToTopLevelThenToTheDirectory) {
  std::string mono = repo("mono", "");
  std::filesystem::create_directories(mono + "/packages/api");
  EXPECT_EQ(naming_.repoName(mono + "/packages/api"), "mono");

  std::filesystem::create_directories(home_.path() / "plain" / "api");
  EXPECT_EQ(naming_.repoName((home_.path() / "plain" / "api").string()), "api");
  EXPECT_EQ(naming_.repoName((home_.path() / "missing" / "api").string()), "api");
}

TEST_F(RepoName, AnswersFromItsCacheOnceKnown) {
  std::string dir = repo("cached", "https://example.com/a/first.git");
  EXPECT_EQ(naming_.repoName(dir), "first");
  git({"-C", dir, "remote", "set-url", "origin", "https://example.com/a/second.git"});
  EXPECT_EQ(naming_.repoName(dir), "first");
  EXPECT_EQ(naming_.repoNameCache.size(), 1u);
}

// A remote address may carry a password or an access token before the host. With no path after
// the host its last component is that user part itself, and it must never become the project's
// name: the name goes to Discord and is shown on the user's public profile.
TEST_F(RepoName, NeverTakesCredentialsFromTheRemoteAddress) {
  struct Row {
    const char* url;
    const char* name;
  };
  const Row rows[] = {
      {"https://alice:s3cr3t@example.com", "example.com"},
      {"https://alice:s3cr3t@example.com/", "example.com"},
      {"ssh://alice:s3cr3t@example.com:2222", "example.com:2222"},
      {"https://s3cr3t@example.com", "example.com"},
      {"https://alice:p@ss@example.com", "example.com"},  // the host follows the last @
      {"https://alice:s3cr3t@example.com/team/web-app.git", "web-app"},
      {"ssh://git@example.com/team/a@b.git", "a@b"},  // an @ in the path is the path's
      // Some hosts take a token in the query; a fragment is no part of the path either.
      {"https://example.com/team/web-app.git?private_token=s3cr3t", "web-app"},
      {"https://example.com/team/web-app?access_token=s3cr3t", "web-app"},
      {"https://example.com/team/web-app.git?token=a/s3cr3t", "web-app"},
      {"https://example.com/team/web-app.git#s3cr3t", "web-app"},
      {"https://s3cr3t@example.com?x=1", "example.com"},
      // The short ssh form's user part is a user name all the same, a token with some hosts.
      {"s3cr3t@example.com:web-app.git", "example.com:web-app"},
      {"alice@example.com:web-app", "example.com:web-app"},
      {"alice@example.com:team/web-app.git", "web-app"},
      {"alice@s3cr3t@example.com:web-app.git", "example.com:web-app"},
      {"/srv/git/a@b:c/web-app.git", "web-app"},  // a local path, not a short address
      {"/srv/git/a@b:web-app.git", "a@b:web-app"},
  };
  int i = 0;
  for (const auto& row : rows) {
    std::string dir = repo("creds" + std::to_string(i++), row.url);
    EXPECT_EQ(naming_.repoName(dir), row.name) << row.url;
  }
}

// git reads its repository from GIT_DIR, GIT_WORK_TREE and GIT_COMMON_DIR before it looks at
// "-C". A shell that exports them (a dotfiles checkout, a session started from inside a hook)
// must not make every working directory take one repository's name.
TEST_F(RepoName, GitVariablesOfTheUsersShellDoNotNameEveryDirectory) {
  const std::string own = repo("own", "https://example.com/alice/own.git");
  const std::string local = repo("local", "");
  const std::string other = repo("other", "https://example.com/alice/other.git");
  std::filesystem::create_directories(home_.path() / "elsewhere");
  const std::string elsewhere = (home_.path() / "elsewhere").string();
  struct Row {
    const char* variable;
    std::string value;
    std::string cwd;
    const char* name;
  };
  const Row rows[] = {
      {"GIT_DIR", other + "/.git", own, "own"},
      {"GIT_DIR", other + "/.git", local, "local"},
      {"GIT_WORK_TREE", elsewhere, local, "local"},
      {"GIT_COMMON_DIR", other + "/.git", local, "local"},
  };
  for (const auto& row : rows) {
    test::ScopedEnv leaked(row.variable, row.value);
    ProjectNaming naming;
    EXPECT_EQ(naming.repoName(row.cwd), row.name) << row.variable << "=" << row.value << " for " << row.cwd;
  }
}

// A git that could not even be started says nothing about the repository: the program was
// short of descriptors (or processes) for a moment, a limit it shares with the user's other
// programs. The answer must be asked for again later, not the folder's own name kept for the
// rest of the run.
TEST_F(RepoName, AGitThatCouldNotBeStartedIsAskedAgainLater) {
  std::string dir = repo("checkout", "https://example.com/alice/web-app.git");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowered limit taken: no pipe for git's output can be made.
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  std::vector<int> filler;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  const std::string whileShort = naming_.repoName(dir);
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(whileShort, "checkout");  // the fallback, while git cannot run
  EXPECT_EQ(naming_.repoName(dir), "web-app");
}

}  // namespace
}  // namespace lumivane
