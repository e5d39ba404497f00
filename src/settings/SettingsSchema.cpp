/*
 * Supplies the settings' defaults and turns their values into text and back. The store fills each
 * slot from the registered default, then lays a converted stored value over it; for text settings
 * that conversion goes through formatSettingValue. Parsing is strict: the whole input must fit the
 * type or the result is absent, whereas the store's own readers settle for a leading number.
 * Nothing here keeps state between calls.
 */
#include "settings/SettingsSchema.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "BuildConfig.h"
#include "support/Text.h"

namespace lumivane {

// Each value has the variant alternative named in the setting's schema row, hence int64_t{0} and
// 300.0: the store's typed getters call std::get, which throws on any other.
SettingValue registeredDefault(Setting setting) {
  switch (setting) {
    case Setting::clientID: return std::string(LUMIVANE_BUILD_CLIENT_ID);
    case Setting::presenceEnabled:
    case Setting::showModel:
    case Setting::showTokens:
    case Setting::showProject: return true;
    case Setting::doNotDisturb: return false;
    case Setting::largeImageKey: return std::string("claude-color");
    case Setting::smallImageKey: return std::string("discord-presence-icon");
    case Setting::activityType: return std::int64_t{0};
    case Setting::idleWindowSeconds: return 300.0;
  }
  return std::string();
}

std::optional<Setting> settingNamed(std::string_view key) {
  auto it = std::find_if(settingsSchema.begin(), settingsSchema.end(),
                         [key](const SettingRow& row) { return row.key == key; });
  if (it == settingsSchema.end()) return std::nullopt;
  return it->setting;
}

std::string_view typeName(SettingType type) {
  switch (type) {
    case SettingType::text: return "text";
    case SettingType::boolean: return "boolean";
    case SettingType::integer: return "integer";
    case SettingType::real: return "number";
  }
  return "text";
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<SettingValue> parseSettingValue(SettingType type, std::string_view text) {
  switch (type) {
    // Stored as Qt's text, which would put U+FFFD in place of bytes that are not UTF-8.
    case SettingType::text:
      if (toValidUTF8(text) != text) return std::nullopt;
      return std::string(text);
    case SettingType::boolean: {
      std::string t = lower(text);
      if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
      if (t == "false" || t == "no" || t == "off" || t == "0") return false;
      return std::nullopt;
    }
    case SettingType::integer: {
      std::int64_t value = 0;
      const char* end = text.data() + text.size();
      // from_chars takes a minus but no plus, so one plus is dropped: "+5" gives 5, while "+-5"
      // keeps it and fails.
      std::string_view digits = text.starts_with('+') && !text.starts_with("+-") ? text.substr(1) : text;
      auto [ptr, ec] = std::from_chars(digits.data(), end, value);
      // "12abc" stops before end and 9223372036854775808 sets ec; both are refused, not cut short
      // or clamped.
      if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
      return value;
    }
    case SettingType::real: {
      double value = 0;
      const char* end = text.data() + text.size();
      std::string_view digits = text.starts_with('+') && !text.starts_with("+-") ? text.substr(1) : text;
      auto [ptr, ec] = std::from_chars(digits.data(), end, value);
      // from_chars also reads "inf" and "nan", which isfinite turns away.
      if (digits.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::string formatSettingValue(const SettingValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buffer[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double:
      // 300.0 becomes "300".
      auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
      return ec == std::errc() ? std::string(buffer, ptr) : std::string("0");
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace lumivane
