#pragma once

#include <memory>
#include <string>

#include "settings/KeyValueStorage.h"

class QSettings;

namespace lumivane {

/// The real settings backend: QSettings (an INI file on Linux), organisation "vireline", application
/// "lumivane", so on Linux `$XDG_CONFIG_HOME/vireline/lumivane.conf` (else ~/.config/...).
/// Each write is synced to disk at once. A file that cannot be read or written is reported
/// once on stderr and never crashes the program.
class QSettingsStorage final : public KeyValueStorage {
 public:
  QSettingsStorage();
  ~QSettingsStorage() override;

  [[nodiscard]] std::optional<SettingValue> read(std::string_view key) const override;
  void write(std::string_view key, const SettingValue& value) override;

  /// The file the settings live in.
  [[nodiscard]] std::string fileName() const;

 private:
  void reportOnce(const std::string& what);

  std::unique_ptr<QSettings> settings_;
  bool reported_ = false;
};

}  // namespace lumivane
