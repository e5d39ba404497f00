// The entry point: parses the command line, then runs the tray program, the headless
// program, a one-off status scan or a settings command.
#include <iostream>
#include <string_view>
#include <vector>

#include "app/CommandLine.h"
#include "settings/QSettingsStorage.h"
#include "settings/SettingsStore.h"

int main(int argc, char** argv) {
  using lumivane::Invocation;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = lumivane::parseCommandLine(args);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    std::cerr << *error << '\n';
    return 2;
  }
  const auto& inv = std::get<Invocation>(parsed);
  switch (inv.action) {
    case Invocation::Action::help: std::cout << lumivane::usageText(); return 0;
    case Invocation::Action::version: std::cout << "lumivane " << LUMIVANE_VERSION << '\n'; return 0;
    case Invocation::Action::set:
    case Invocation::Action::get:
    case Invocation::Action::list: {
      lumivane::QSettingsStorage storage;
      lumivane::SettingsStore store(storage);
      return lumivane::runSettingsCommand(inv, store, std::cout, std::cerr);
    }
    case Invocation::Action::status:
    case Invocation::Action::headless:
    case Invocation::Action::tray: break;
  }
  std::cerr << "lumivane: this mode is not available in this build yet\n";
  return 1;
}
