// Any argument list (the input split at NUL bytes) through the command-line parser, and what it
// accepts through the settings commands on an in-memory store. An accepted invocation reads
// the same when written back in canonical form; a refused one is a single line; `--set` either
// writes every assignment, each as the value its text parses to, or nothing at all; what
// `--get` and `--list` print parses back to the stored value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/CommandLine.h"
#include "settings/KeyValueStorage.h"
#include "settings/SettingsSchema.h"
#include "settings/SettingsStore.h"

namespace {

using lumivane::Invocation;

bool sameInvocation(const Invocation& a, const Invocation& b) {
  return a.action == b.action && a.json == b.json && a.assignments == b.assignments && a.key == b.key;
}

bool sameValue(const lumivane::SettingValue& a, const lumivane::SettingValue& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<double>(&a)) {
    // Bit for bit: -0 stays -0.
    double y = std::get<double>(b);
    return std::memcmp(x, &y, sizeof y) == 0;
  }
  return a == b;
}

// The invocation written as arguments, each option in its separate-value form.
std::vector<std::string> canonical(const Invocation& inv) {
  std::vector<std::string> args;
  switch (inv.action) {
    case Invocation::Action::tray: break;
    case Invocation::Action::headless: args.emplace_back("--headless"); break;
    case Invocation::Action::status: args.emplace_back("--status"); break;
    case Invocation::Action::help: args.emplace_back("--help"); break;
    case Invocation::Action::version: args.emplace_back("--version"); break;
    case Invocation::Action::list: args.emplace_back("--list"); break;
    case Invocation::Action::get:
      args.emplace_back("--get");
      args.push_back(inv.key);
      break;
    case Invocation::Action::set:
      for (const auto& [key, value] : inv.assignments) {
        args.emplace_back("--set");
        args.push_back(key + "=" + value);
      }
      break;
  }
  if (inv.json) args.emplace_back("--json");
  return args;
}

std::variant<Invocation, std::string> parse(const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return lumivane::parseCommandLine(views);
}

void checkSettings(const Invocation& inv) {
  lumivane::MemoryStorage storage;
  lumivane::SettingsStore store(storage);
  std::ostringstream out, err;
  const int status = lumivane::runSettingsCommand(inv, store, out, err);

  if (inv.action == Invocation::Action::set) {
    bool acceptable = true;
    for (const auto& [key, text] : inv.assignments) {
      auto setting = lumivane::settingNamed(key);
      acceptable = acceptable && setting && lumivane::parseSettingValue(lumivane::rowOf(*setting).type, text);
    }
    if (acceptable != (status == 0)) std::abort();
    if (status != 0) {
      if (status != 2 || storage.writeCount != 0 || !out.str().empty()) std::abort();
    } else {
      if (storage.writeCount != static_cast<int>(inv.assignments.size())) std::abort();
      // The last assignment of each key wins, with its parsed value.
      for (const auto& row : lumivane::settingsSchema) {
        for (auto it = inv.assignments.rbegin(); it != inv.assignments.rend(); ++it) {
          if (it->first != row.key) continue;
          auto value = lumivane::parseSettingValue(row.type, it->second);
          if (!sameValue(store.get(row.setting), *value)) std::abort();
          break;
        }
      }
    }
  }
  if (status == 2) {
    const std::string line = err.str();
    if (inv.action != Invocation::Action::set && inv.action != Invocation::Action::get) return;
    if (line.empty() || line.back() != '\n') std::abort();
    return;
  }
  if (!err.str().empty()) std::abort();

  // What is printed reads back as what is stored.
  if (inv.action == Invocation::Action::list || inv.action == Invocation::Action::get ||
      inv.action == Invocation::Action::set) {
    for (const auto& row : lumivane::settingsSchema) {
      const auto& value = store.get(row.setting);
      auto back = lumivane::parseSettingValue(row.type, lumivane::formatSettingValue(value));
      if (!back || !sameValue(*back, value)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text.empty()) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '\0') {
        args.emplace_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
  }

  const auto result = parse(args);
  if (const auto* error = std::get_if<std::string>(&result)) {
    if (error->empty() || !error->starts_with("lumivane: ")) std::abort();
    // Refusals are one line; arguments holding a line break may carry theirs into it.
    bool argumentBreaks = false;
    for (const auto& a : args) argumentBreaks = argumentBreaks || a.find('\n') != std::string::npos;
    if (!argumentBreaks && error->find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const auto& inv = std::get<Invocation>(result);
  if (inv.action != Invocation::Action::set && !inv.assignments.empty()) std::abort();
  if (inv.action != Invocation::Action::get && !inv.key.empty()) std::abort();
  if (inv.json && inv.action != Invocation::Action::status) std::abort();

  const auto again = parse(canonical(inv));
  const auto* reread = std::get_if<Invocation>(&again);
  if (!reread || !sameInvocation(*reread, inv)) std::abort();

  checkSettings(inv);

  // Any text given to a setting of each type: what parses, formats to text that parses back
  // to the same value.
  for (const auto& a : args) {
    for (auto type : {lumivane::SettingType::text, lumivane::SettingType::boolean, lumivane::SettingType::integer,
                      lumivane::SettingType::real}) {
      auto value = lumivane::parseSettingValue(type, a);
      if (!value) continue;
      auto back = lumivane::parseSettingValue(type, lumivane::formatSettingValue(*value));
      if (!back || !sameValue(*back, *value)) std::abort();
    }
  }
  return 0;
}
