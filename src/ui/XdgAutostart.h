#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/LoginItem.h"

namespace lumivane {

/// Launch at login as an XDG autostart entry: `$XDG_CONFIG_HOME/autostart/<appID>.desktop`
/// (`~/.config` when the variable is unset or not absolute). The entry counts as registered
/// when it is a readable file whose [Desktop Entry] group says none of Hidden=true,
/// X-GNOME-Autostart-enabled=false and X-MATE-Autostart-enabled=false, and whose Exec (and
/// TryExec, if any) names a program that is there to start. The directory is looked up afresh
/// on every call.
class XdgAutostart final : public LoginItemService {
 public:
  /// `programPath` is the absolute path `Exec=` starts.
  XdgAutostart(std::string appID, std::string programPath);

  [[nodiscard]] bool isRegistered() const override;
  /// Writes the entry atomically (a temporary file in the same directory, then a rename).
  std::optional<std::string> registerItem() override;
  std::optional<std::string> unregisterItem() override;

  [[nodiscard]] std::filesystem::path entryPath() const;
  /// The desktop entry that `registerItem` writes, or absent when the path cannot be written
  /// as an `Exec=` value.
  [[nodiscard]] std::optional<std::string> entryText() const;

  /// `path` as an `Exec=` value: quoted and escaped as desktop entries require, or absent for a
  /// path that is not absolute or holds control characters.
  static std::optional<std::string> execValue(const std::string& path);
  /// An `Exec=` value's arguments as a launcher splits them, or absent for one it would refuse.
  static std::optional<std::vector<std::string>> execArguments(std::string_view value);
  /// A desktop-entry string value without its escapes, or absent for an invalid escape.
  static std::optional<std::string> unescapeString(std::string_view value);
  /// Whether `program` (a path, or a name looked up in PATH) is an executable file.
  static bool isRunnable(const std::string& program);

 private:
  std::string appID_;
  std::string programPath_;
};

}  // namespace lumivane
