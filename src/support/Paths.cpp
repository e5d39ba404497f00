/*
 * Looks up per-user directories from the environment, falling back step by step to other sources,
 * and the running executable through /proc. A lookup that finds nothing gives an empty result, not
 * an error.
 */
#include "support/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace lumivane {

std::optional<std::string> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  passwd entry{};
  passwd* result = nullptr;
  char buffer[4096];
  // A return of 0 with a null result means that the user has no entry. The directory text lies in
  // `buffer`, so it must be copied into the returned string before this function ends.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    return result->pw_dir;
  }
  return std::nullopt;
}

std::optional<std::string> configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (auto home = homeDirectory()) return (std::filesystem::path(*home) / ".config").string();
  return std::nullopt;
}

std::string runningProgramPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // Such a program reads as "<path> (deleted)".
  std::string text = path.string();
  constexpr std::string_view deleted = " (deleted)";
  // For example "/usr/bin/x (deleted)" shrinks from 20 to 10 characters.
  if (text.size() > deleted.size() && text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return text;
}

}  // namespace lumivane
