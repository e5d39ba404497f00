#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/KeyValueStorage.h"
#include "settings/SettingsSchema.h"
#include "support/Observable.h"

namespace lumivane {

/// The user's ten settings. Reads them once at construction (registered defaults for what is
/// not stored), and on every assignment tells subscribers first, then stores the value, then
/// writes it with its type. Checks no value. Main queue only.
class SettingsStore {
 public:
  struct ActivityType {
    std::int64_t value;
    std::string_view name;
  };
  /// The activity types offered, in display order.
  static constexpr std::array<ActivityType, 4> allowedActivityTypes{
      {{0, "Playing"}, {2, "Listening"}, {3, "Watching"}, {5, "Competing"}}};

  explicit SettingsStore(KeyValueStorage& defaults);
  /// Whether an assignment could not be persisted (the storage has said why).
  [[nodiscard]] bool writeFailed() const { return defaults_.writeFailed(); }

  [[nodiscard]] const std::string& clientID() const { return text(Setting::clientID); }
  [[nodiscard]] bool presenceEnabled() const { return flag(Setting::presenceEnabled); }
  [[nodiscard]] bool showModel() const { return flag(Setting::showModel); }
  [[nodiscard]] bool showTokens() const { return flag(Setting::showTokens); }
  [[nodiscard]] bool showProject() const { return flag(Setting::showProject); }
  [[nodiscard]] bool doNotDisturb() const { return flag(Setting::doNotDisturb); }
  [[nodiscard]] const std::string& largeImageKey() const { return text(Setting::largeImageKey); }
  [[nodiscard]] const std::string& smallImageKey() const { return text(Setting::smallImageKey); }
  [[nodiscard]] std::int64_t activityType() const { return std::get<std::int64_t>(get(Setting::activityType)); }
  [[nodiscard]] double idleWindowSeconds() const { return std::get<double>(get(Setting::idleWindowSeconds)); }

  void setClientID(std::string value) { set(Setting::clientID, std::move(value)); }
  void setPresenceEnabled(bool value) { set(Setting::presenceEnabled, value); }
  void setShowModel(bool value) { set(Setting::showModel, value); }
  void setShowTokens(bool value) { set(Setting::showTokens, value); }
  void setShowProject(bool value) { set(Setting::showProject, value); }
  void setDoNotDisturb(bool value) { set(Setting::doNotDisturb, value); }
  void setLargeImageKey(std::string value) { set(Setting::largeImageKey, std::move(value)); }
  void setSmallImageKey(std::string value) { set(Setting::smallImageKey, std::move(value)); }
  void setActivityType(std::int64_t value) { set(Setting::activityType, value); }
  void setIdleWindowSeconds(double value) { set(Setting::idleWindowSeconds, value); }

  /// Any setting by its table entry; `set` requires a value of the setting's type.
  [[nodiscard]] const SettingValue& get(Setting setting) const { return values_[static_cast<std::size_t>(setting)]; }
  void set(Setting setting, SettingValue value);

  /// The change notification: sent before every assignment, changed or not.
  [[nodiscard]] Subscription subscribe(ChangeNotifier::Callback callback) {
    return changes_.subscribe(std::move(callback));
  }

 private:
  [[nodiscard]] const std::string& text(Setting s) const { return std::get<std::string>(get(s)); }
  [[nodiscard]] bool flag(Setting s) const { return std::get<bool>(get(s)); }

  KeyValueStorage& defaults_;
  std::array<SettingValue, settingCount> values_;
  ChangeNotifier changes_;
};

/// The conversions the store applies to what the storage hands back: the usual ones between
/// booleans, numbers and their text forms. Absent when the value cannot be read as `type`.
std::optional<SettingValue> convertStoredValue(const SettingValue& stored, SettingType type);

}  // namespace lumivane
