#include "settings/SettingsStore.h"

#include <locale.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "support/Numbers.h"

namespace lumivane {
namespace {

// The readers follow the usual key-value conventions: numbers and their text forms convert
// into each other, a leading number in a text is read as far as it goes, and what cannot be
// read at all gives the neutral result (false, 0, 0.0).

std::string_view trimmedLeft(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return text;
}

double leadingDouble(const std::string& text) {
  std::string_view t = trimmedLeft(text);
  std::string copy(t);
  // Stored text uses a decimal point whatever the user's locale (Qt adopts it at start-up).
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  char* end = nullptr;
  double value = cLocale ? ::strtod_l(copy.c_str(), &end, cLocale) : std::strtod(copy.c_str(), &end);
  // "nan" and "inf" are no numbers a user means; a NaN idle window would never end a session.
  if (end == copy.c_str() || !std::isfinite(value)) return 0.0;
  return value;
}

// Text that is exactly an integer (as written for integer settings) is read as one: through a
// double, values past 2^53 would come back rounded. Beyond 64 bits it is clamped.
std::optional<std::int64_t> exactInteger(std::string_view text) {
  text = trimmedLeft(text);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      magnitude = std::numeric_limits<std::uint64_t>::max();
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative)
    return magnitude > limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return magnitude > limit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(magnitude);
}

// A stored NaN or infinity is no number a user means either.
double finiteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

std::int64_t truncatedToInteger(double value) { return truncateToInt64(finiteOrZero(value)); }

bool readBool(const SettingValue& v) {
  if (auto b = std::get_if<bool>(&v)) return *b;
  if (auto i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (auto d = std::get_if<double>(&v)) return finiteOrZero(*d) != 0.0;
  const auto& s = std::get<std::string>(v);
  std::string_view t = trimmedLeft(s);
  if (!t.empty()) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t.front())));
    if (c == 'y' || c == 't') return true;  // "YES", "true"
  }
  return leadingDouble(s) != 0.0;
}

std::int64_t readInteger(const SettingValue& v) {
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto d = std::get_if<double>(&v)) return truncatedToInteger(*d);
  const auto& text = std::get<std::string>(v);
  if (auto exact = exactInteger(text)) return *exact;
  return truncatedToInteger(leadingDouble(text));
}

double readDouble(const SettingValue& v) {
  if (auto d = std::get_if<double>(&v)) return finiteOrZero(*d);
  if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  return leadingDouble(std::get<std::string>(v));
}

}  // namespace

std::optional<SettingValue> convertStoredValue(const SettingValue& stored, SettingType type) {
  switch (type) {
    case SettingType::text:
      if (std::holds_alternative<bool>(stored)) return std::nullopt;  // a flag is no text
      return formatSettingValue(stored);
    case SettingType::boolean: return readBool(stored);
    case SettingType::integer: return readInteger(stored);
    case SettingType::real: return readDouble(stored);
  }
  return std::nullopt;
}

SettingsStore::SettingsStore(KeyValueStorage& defaults) : defaults_(defaults) {
  for (const auto& row : settingsSchema) {
    auto& slot = values_[static_cast<std::size_t>(row.setting)];
    slot = registeredDefault(row.setting);
    if (auto stored = defaults_.read(row.key)) {
      if (auto converted = convertStoredValue(*stored, row.type)) slot = std::move(*converted);
    }
  }
}

void SettingsStore::set(Setting setting, SettingValue value) {
  const auto& row = rowOf(setting);
  auto& slot = values_[static_cast<std::size_t>(setting)];
  if (value.index() != slot.index()) {
    // A caller bug, not user input: the command line parses with the schema's type first.
    if (auto converted = convertStoredValue(value, row.type))
      value = std::move(*converted);
    else
      return;
  }
  changes_.notify();
  slot = std::move(value);
  defaults_.write(row.key, slot);
}

}  // namespace lumivane
