#pragma once

#include <clocale>
#include <cstdlib>
#include <string>

#include "testsupport/TempDir.h"

namespace lumivane::test {

/// Switches the process to a locale whose decimal separator is a comma, generating it into a
/// temp dir when the machine has none installed.
class CommaLocale {
 public:
  CommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
      if (std::setlocale(LC_ALL, name)) return;
    }
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir_.path() / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      ::setenv("LOCPATH", dir_.path().c_str(), 1);
      std::setlocale(LC_ALL, "de_DE.UTF-8");
    }
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  [[nodiscard]] bool active() const { return *std::localeconv()->decimal_point == ','; }

 private:
  test::TempDir dir_;
};

}  // namespace lumivane::test
