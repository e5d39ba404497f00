#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace lumivane::test {

/// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// Writes `content` to `relative` (parents created) and returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

/// Sets an environment variable for the scope and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// A POSIX TZ value under which it is now between 12:00 and 13:00 local time. Tests that
/// write entries stamped a few minutes ago, on the real clock, run in it: under the machine's
/// zone such entries belong to yesterday for a few minutes after midnight.
std::string middayZone();

/// A temp home: HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME and XDG_CACHE_HOME point
/// into one TempDir for the scope, so nothing touches the real home, settings or Discord. The
/// data and cache dirs are set, not unset: some programs (the D-Bus daemon) fall back to the
/// home in the password database, not to $HOME. TZ is `middayZone()`.
class TempHome {
 public:
  TempHome();
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path home() const { return dir_.path() / "home"; }
  [[nodiscard]] std::filesystem::path config() const { return dir_.path() / "config"; }
  [[nodiscard]] std::filesystem::path runtime() const { return dir_.path() / "run"; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv config_;
  ScopedEnv runtime_;
  ScopedEnv data_;
  ScopedEnv cache_;
  ScopedEnv claudeConfig_;
  // Declared before `tz_`, so that it runs after TZ is restored.
  struct ZoneReload {
    ~ZoneReload();
  } zoneReload_;
  ScopedEnv tz_;
};

}  // namespace lumivane::test
