/*
 * Gives tests a throwaway directory tree and environment variables that are put back afterwards.
 * TempHome joins the two: its variables point into its own directory, and the time zone is
 * reloaded whenever TZ changes with it. Environment and time zone belong to the whole process, so
 * these scopes must nest.
 */
#include "testsupport/TempDir.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace lumivane::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumivane-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` then holds the real name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave unreadable directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so without the second test the permissions of a link's target
    // outside the tree would change. The bits are added before the iterator steps into the
    // directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, const std::string& content) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  return full;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
  // A variable that was unset leaves `old_` empty, and the destructor then unsets it again; one
  // set to "" is restored as "".
  if (const char* old = std::getenv(name.c_str())) old_ = old;
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::string middayZone() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // POSIX zones give the hours west of UTC.
  return "MID" + std::to_string(utc.tm_hour - 12);
}

TempHome::ZoneReload::~ZoneReload() { ::tzset(); }

TempHome::TempHome()
    : home_("HOME", (dir_.path() / "home").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
      runtime_("XDG_RUNTIME_DIR", (dir_.path() / "run").string()),
      data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
      cache_("XDG_CACHE_HOME", (dir_.path() / "cache").string()),
      claudeConfig_("CLAUDE_CONFIG_DIR", std::nullopt),
      tz_("TZ", middayZone()) {
  ::tzset();
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(config());
  std::filesystem::create_directories(runtime());
  // Replaces the mode, leaving access to the owner alone.
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
}

}  // namespace lumivane::test
