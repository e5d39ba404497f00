/*
 * Resolves the home directory afresh on each call, keeping nothing between calls.
 */
#include "support/HomeDirectory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace lumivane {

std::optional<std::string> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  passwd entry{};
  passwd* result = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    // pw_dir points into the local buffer; the returned string copies it.
    return result->pw_dir;
  }
  return std::nullopt;
}

}  // namespace lumivane
