#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "settings/SettingsSchema.h"

namespace lumivane {

/// The per-user key-value storage behind the settings store. A backend may hand back a value
/// of another type than was written (a settings file holds only text); the store converts.
class KeyValueStorage {
 public:
  virtual ~KeyValueStorage() = default;
  [[nodiscard]] virtual std::optional<SettingValue> read(std::string_view key) const = 0;
  /// Persists at once (or as soon as the backend can); failures are the backend's to report.
  virtual void write(std::string_view key, const SettingValue& value) = 0;
  /// Whether some write since construction could not be persisted.
  [[nodiscard]] virtual bool writeFailed() const { return false; }
};

/// In-memory storage for tests.
class MemoryStorage final : public KeyValueStorage {
 public:
  [[nodiscard]] std::optional<SettingValue> read(std::string_view key) const override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void write(std::string_view key, const SettingValue& value) override {
    values[std::string(key)] = value;
    ++writeCount;
  }

  std::map<std::string, SettingValue, std::less<>> values;
  int writeCount = 0;
};

}  // namespace lumivane
