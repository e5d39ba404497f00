#pragma once

#include <functional>
#include <optional>
#include <string>

#include "support/Observable.h"

namespace lumivane {

/// The platform's registration of this program to start at login.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  LoginItemService() = default;
  LoginItemService(const LoginItemService&) = delete;
  LoginItemService& operator=(const LoginItemService&) = delete;

  /// Whether the program is registered and the registration is in force.
  [[nodiscard]] virtual bool isRegistered() const = 0;
  /// Absent on success, else the system's description of the failure.
  virtual std::optional<std::string> registerItem() = 0;
  virtual std::optional<std::string> unregisterItem() = 0;
};

/// The launch-at-login switch: `isEnabled` is whatever the service reports, read back after
/// every change. A failed change is logged once and otherwise only shows in `isEnabled`.
/// Main queue only.
class LoginItem {
 public:
  using Log = std::function<void(const std::string&)>;

  /// Reads the status. `log` receives the failure lines; the default writes to syslog.
  explicit LoginItem(LoginItemService& service, Log log = systemLog);

  [[nodiscard]] bool isEnabled() const { return isEnabled_; }
  /// Registers or unregisters only when the status differs, then reads the status back.
  void setEnabled(bool enabled);

  /// Told before `isEnabled` is assigned, on every assignment.
  [[nodiscard]] Subscription subscribe(ChangeNotifier::Callback callback) {
    return changes_.subscribe(std::move(callback));
  }

  /// One line to the system log, written verbatim (never read as a format).
  static void systemLog(const std::string& line);

 private:
  void setIsEnabled(bool value);

  LoginItemService& service_;
  Log log_;
  bool isEnabled_ = false;
  ChangeNotifier changes_;
};

}  // namespace lumivane
