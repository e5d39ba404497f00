#pragma once

#include <ctime>
#include <memory>
#include <set>
#include <string>

#include <sys/types.h>

#include "settings/KeyValueStorage.h"

class QSettings;

namespace lumivane {

/// The real settings backend: QSettings (an INI file on Linux), organisation "vireline",
/// application "lumivane", so `$XDG_CONFIG_HOME/vireline/lumivane.conf` (else ~/.config/...).
/// Each write is synced to disk at once. A write cut short (a full disk) counts as failed, and
/// the file as it was before is put back.
///
/// The file is the only record of the user's choices, so it is never replaced by something
/// that holds less: a file that cannot be read is never written; one that can only partly be
/// parsed is copied aside (`lumivane.conf.corrupt`, or `.corrupt.1` and on when that exists)
/// before the first change is written over it. What goes wrong is said once on stderr; the program goes on with the
/// values it could read and the defaults for the rest.
class QSettingsStorage final : public KeyValueStorage {
 public:
  QSettingsStorage();
  ~QSettingsStorage() override;

  [[nodiscard]] std::optional<SettingValue> read(std::string_view key) const override;
  void write(std::string_view key, const SettingValue& value) override;
  [[nodiscard]] bool writeFailed() const override { return writeFailed_; }

  /// The file the settings live in.
  [[nodiscard]] std::string fileName() const;

 private:
  // Tells whether a file is still the same one: a rewrite replaces it.
  struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t seconds = 0;
    long nanoseconds = 0;
    static FileIdentity of(const std::string& path);
    bool operator==(const FileIdentity&) const = default;
  };

  bool prepareForWrite();
  void reportOnce(const std::string& what);

  // Absent when the file cannot be used at all (not a file, a name Qt cannot open): every
  // setting then reads as its default.
  std::unique_ptr<QSettings> settings_;
  std::string path_;
  bool writable_ = true;
  bool keepCopyBeforeWrite_ = false;
  // The file as last read or written here: one that differs was edited meanwhile and is looked
  // at again before a write replaces it.
  FileIdentity seenFile_;
  bool writeFailed_ = false;
  std::set<std::string> reported_;
};

}  // namespace lumivane
