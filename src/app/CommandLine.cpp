/*
 * Turns the arguments into one Invocation or a one-line error, and carries out the list, get and
 * set actions on the store. The parser walks the arguments once from left to right and returns at
 * the first fault; the rules for --json and -platform wait until the walk is over, so these may
 * stand before or after the action. Keys and values leave the parser as plain text and meet
 * settingsSchema only in runSettingsCommand, so an unknown key is found there and not during
 * parsing.
 */
#include "app/CommandLine.h"

#include <optional>
#include <ostream>

#include "settings/SettingsStore.h"

namespace lumivane {

std::string usageText() {
  std::string keys;
  for (const auto& row : settingsSchema) {
    keys += "  " + std::string(row.key) + " (" + std::string(typeName(row.type)) + ")\n";
  }
  return "Usage: lumivane [OPTION]\n"
         "Shows your Claude Code session as Discord Rich Presence.\n"
         "\n"
         "With no option, lumivane runs in the system tray.\n"
         "  --headless         run without any window until SIGINT, SIGTERM or SIGHUP\n"
         "  --status [--json]  scan once and print the session and the activity\n"
         "  --set KEY=VALUE    store a setting (may be repeated); a running lumivane\n"
         "                     reads it when next started\n"
         "  --get KEY          print one setting\n"
         "  --list             print every setting\n"
         "  -platform NAME     the tray program's display platform (Qt's), such as xcb\n"
         "  --help             print this help\n"
         "  --version          print the version\n"
         "\n"
         "Exit status: 0 done, also when lumivane already runs; 1 failed (such as output or\n"
         "settings that could not be written); 2 a bad option, key or value.\n"
         "\n"
         "Settings:\n" +
         keys;
}

std::variant<Invocation, std::string> parseCommandLine(const std::vector<std::string_view>& args) {
  Invocation inv;
  // Kept apart from inv.action, whose default is already tray, so that no action yet can be told
  // from a chosen one.
  std::optional<Invocation::Action> action;
  // The same action may be chosen again, which lets --set be repeated; a different one is refused,
  // so "--list --status" fails at --status.
  auto choose = [&](Invocation::Action a, std::string_view option) -> std::optional<std::string> {
    if (action && *action != a) return "lumivane: " + std::string(option) + " cannot be combined with other actions";
    action = a;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string> error;
    // Takes the text after the first '=', or else the next argument, moving i past it so that the
    // loop does not read it as an option. "--get=" gives an empty key, not a missing one, and
    // "--get --list" takes "--list" as the key.
    auto value = [&]() -> std::optional<std::string_view> {
      if (auto eq = arg.find('='); eq != std::string_view::npos) return arg.substr(eq + 1);
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    // Without an '=' find gives npos and name is the whole argument, so name differs from arg
    // exactly when an '=' is present.
    std::string_view name = arg.substr(0, arg.find('='));
    if (name != arg && name != "--get" && name != "--set") {
      // "--json=false" must not quietly mean "--json".
      if (name == "--help" || name == "-h" || name == "--version" || name == "--headless" || name == "--status" ||
          name == "--json" || name == "--list") {
        return "lumivane: " + std::string(name) + " takes no value, got '" + std::string(arg) + "'";
      }
    }
    if (arg == "-platform" || arg == "--platform") {
      // Qt's own choice of display platform (`-platform xcb` runs the tray through XWayland),
      // left in the arguments for the tray program.
      if (i + 1 >= args.size()) return "lumivane: " + std::string(arg) + " needs a platform name, such as xcb";
      // Steps over NAME, which would otherwise be parsed as an option; only the fact that one was
      // given is kept.
      ++i;
      inv.platformChosen = true;
      continue;
    }
    if (name == "--help" || name == "-h") {
      error = choose(Invocation::Action::help, name);
    } else if (name == "--version") {
      error = choose(Invocation::Action::version, name);
    } else if (name == "--headless") {
      error = choose(Invocation::Action::headless, name);
    } else if (name == "--status") {
      error = choose(Invocation::Action::status, name);
    } else if (name == "--json") {
      inv.json = true;
    } else if (name == "--list") {
      error = choose(Invocation::Action::list, name);
    } else if (name == "--get") {
      // The answer is the bare value: with two keys, one of them would go unanswered.
      if (action == Invocation::Action::get) return std::string("lumivane: --get takes one KEY; use --list for all");
      error = choose(Invocation::Action::get, name);
      auto key = value();
      if (!key) return std::string("lumivane: --get needs a KEY");
      inv.key = std::string(*key);
    } else if (name == "--set") {
      error = choose(Invocation::Action::set, name);
      auto assignment = value();
      if (!assignment) return std::string("lumivane: --set needs KEY=VALUE");
      // Splits at the first '=' only, so "--set clientID=a=b" gives the key "clientID" and the
      // value "a=b"; an empty value passes here and is judged by its type later.
      auto eq = assignment->find('=');
      if (eq == std::string_view::npos)
        return "lumivane: --set needs KEY=VALUE, got '" + std::string(*assignment) + "'";
      inv.assignments.emplace_back(assignment->substr(0, eq), assignment->substr(eq + 1));
    } else {
      return "lumivane: unknown option '" + std::string(arg) + "' (see --help)";
    }
    // A refusal from choose is returned only after the branch has run, so "--list --get" reports
    // the missing KEY and not the clash.
    if (error) return *error;
  }
  inv.action = action.value_or(Invocation::Action::tray);
  // With --json alone the action has become tray, so that is refused too.
  if (inv.json && inv.action != Invocation::Action::status) return std::string("lumivane: --json goes with --status");
  if (inv.platformChosen && inv.action != Invocation::Action::tray)
    return std::string("lumivane: -platform goes with the tray program only");
  return inv;
}

namespace {

// Prints the error itself, so callers only have to return 2.
std::optional<Setting> lookUp(std::string_view key, std::ostream& err) {
  auto setting = settingNamed(key);
  if (!setting) err << "lumivane: unknown setting '" << key << "' (see --list)\n";
  return setting;
}

}  // namespace

int runSettingsCommand(const Invocation& inv, SettingsStore& store, std::ostream& out, std::ostream& err) {
  switch (inv.action) {
    case Invocation::Action::list:
      for (const auto& row : settingsSchema)
        out << row.key << '=' << formatSettingValue(store.get(row.setting)) << '\n';
      return 0;
    case Invocation::Action::get: {
      auto setting = lookUp(inv.key, err);
      if (!setting) return 2;
      out << formatSettingValue(store.get(*setting)) << '\n';
      return 0;
    }
    case Invocation::Action::set: {
      // Everything is checked before anything is written.
      std::vector<std::pair<Setting, SettingValue>> parsed;
      for (const auto& [key, text] : inv.assignments) {
        auto setting = lookUp(key, err);
        if (!setting) return 2;
        auto type = rowOf(*setting).type;
        auto value = parseSettingValue(type, text);
        if (!value) {
          // The boolean spellings are not guessable from the type's name alone.
          err << "lumivane: " << key << ": '" << text << "' is not a valid " << typeName(type)
              << (type == SettingType::boolean ? " (true or false; also yes/no, on/off, 1/0)" : "") << '\n';
          return 2;
        }
        parsed.emplace_back(*setting, std::move(*value));
      }
      // Follows the order of the command line, so when a key is repeated its last value is set
      // last.
      for (auto& [setting, value] : parsed) store.set(setting, std::move(value));
      // Not saved is not done; the storage has printed the reason.
      return store.writeFailed() ? 1 : 0;
    }
    default: return 2;
  }
}

}  // namespace lumivane
