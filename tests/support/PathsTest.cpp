// Where the user's home and configuration live, as the environment and the password database
// say. Only paths are worked out here; nothing is read or written in them.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/Paths.h"
#include "testsupport/TempDir.h"

namespace lumivane {
namespace {

TEST(Paths, HomeAndConfigFollowTheEnvironmentThenThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  if (!entry || !entry->pw_dir || !*entry->pw_dir) GTEST_SKIP() << "no home in the password database";
  const std::string recorded = entry->pw_dir;
  struct Row {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> configHome;
    std::string expectedHome;
    std::string expectedConfig;
  };
  const Row rows[] = {
      {"both set", "/h", "/c", "/h", "/c"},
      {"home only", "/h", std::nullopt, "/h", "/h/.config"},
      {"relative config home", "/h", "c", "/h", "/h/.config"},
      // An empty HOME says nothing (as in `env HOME= lumivane`): the recorded home counts.
      {"empty home", "", std::nullopt, recorded, recorded + "/.config"},
      {"no home", std::nullopt, std::nullopt, recorded, recorded + "/.config"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScopedEnv home("HOME", row.home);
    test::ScopedEnv config("XDG_CONFIG_HOME", row.configHome);
    EXPECT_EQ(homeDirectory(), row.expectedHome);
    EXPECT_EQ(configHome(), row.expectedConfig);
  }
}

// A package upgrade replaces the program while it runs; the kernel then names the old file
// "<path> (deleted)". The path is what launch at login writes, so it must be the one where the
// new program is. This test runs a copy of its own program, which removes its file and then
// checks the path it reads.
TEST(Paths, TheRunningProgramIsNamedWhereItWasAfterItsFileIsReplaced) {
  if (const char* expected = std::getenv("LUMIVANE_TEST_REMOVED_PROGRAM")) {
    std::filesystem::remove(expected);
    std::filesystem::copy_file("/proc/self/exe", std::string(expected) + ".new");  // the upgrade's new file
    std::filesystem::rename(std::string(expected) + ".new", expected);
    EXPECT_EQ(runningProgramPath(), expected);
    return;
  }
  test::TempDir dir;
  const auto copy = dir.path() / "program";
  std::filesystem::copy_file(runningProgramPath(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const std::string command = "LUMIVANE_TEST_REMOVED_PROGRAM='" + copy.string() + "' '" + copy.string() +
                              "' --gtest_filter=Paths.TheRunningProgramIsNamedWhereItWasAfterItsFileIsReplaced"
                              " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy read a path other than its own";
}

}  // namespace
}  // namespace lumivane
