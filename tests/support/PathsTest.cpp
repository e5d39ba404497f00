// Where the user's home and configuration live, as the environment and the password database
// say. Only paths are worked out here; nothing is read or written in them.
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumivane
