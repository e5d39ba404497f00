#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumivane {

class SettingsStore;

/// What the user asked for on the command line.
struct Invocation {
  enum class Action { tray, headless, status, help, version, set, get, list };
  Action action = Action::tray;
  /// `--status --json`.
  bool json = false;
  /// `--set KEY=VALUE`, in order (the option may be repeated).
  std::vector<std::pair<std::string, std::string>> assignments;
  /// `--get KEY`.
  std::string key;
  /// `-platform NAME`, which the tray program hands to Qt with the other arguments.
  bool platformChosen = false;
};

/// Parses the arguments (without the program name); a text is the one-line error.
std::variant<Invocation, std::string> parseCommandLine(const std::vector<std::string_view>& args);

/// Runs `--set`, `--get` or `--list` on the store; returns the exit status (2 on bad input,
/// with one line on `err`; then nothing is written).
int runSettingsCommand(const Invocation& invocation, SettingsStore& store, std::ostream& out, std::ostream& err);

std::string usageText();

}  // namespace lumivane
