#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumivane {

enum class SettingType { text, boolean, integer, real };

/// A stored value; the alternative matches the setting's type.
using SettingValue = std::variant<std::string, bool, std::int64_t, double>;

/// The ten settings, in declaration order.
enum class Setting : std::size_t {
  clientID,
  presenceEnabled,
  showModel,
  showTokens,
  showProject,
  doNotDisturb,
  largeImageKey,
  smallImageKey,
  activityType,
  idleWindowSeconds,
};
inline constexpr std::size_t settingCount = 10;

struct SettingRow {
  Setting setting;
  /// The storage key: the property's own name.
  std::string_view key;
  SettingType type;
};

/// The one table of the schema. Everything that names a setting (the store, the panel, the
/// command line) reads it from here.
inline constexpr std::array<SettingRow, settingCount> settingsSchema{{
    {Setting::clientID, "clientID", SettingType::text},
    {Setting::presenceEnabled, "presenceEnabled", SettingType::boolean},
    {Setting::showModel, "showModel", SettingType::boolean},
    {Setting::showTokens, "showTokens", SettingType::boolean},
    {Setting::showProject, "showProject", SettingType::boolean},
    {Setting::doNotDisturb, "doNotDisturb", SettingType::boolean},
    {Setting::largeImageKey, "largeImageKey", SettingType::text},
    {Setting::smallImageKey, "smallImageKey", SettingType::text},
    {Setting::activityType, "activityType", SettingType::integer},
    {Setting::idleWindowSeconds, "idleWindowSeconds", SettingType::real},
}};

inline constexpr const SettingRow& rowOf(Setting setting) { return settingsSchema[static_cast<std::size_t>(setting)]; }

/// The registered default of a setting; applies while nothing is stored, never written.
SettingValue registeredDefault(Setting setting);

std::optional<Setting> settingNamed(std::string_view key);
std::string_view typeName(SettingType type);

/// Parses user input (the command line) as a value of `type`; absent when it does not parse.
/// Booleans: true/false, yes/no, on/off, 1/0. Integers: decimal, 64-bit. Reals: finite decimals.
std::optional<SettingValue> parseSettingValue(SettingType type, std::string_view text);
/// The text form `parseSettingValue` reads back.
std::string formatSettingValue(const SettingValue& value);

}  // namespace lumivane
