/*
 * Mirrors the service's login registration in a cached flag, which is refreshed from the service
 * after each request and announced to subscribers.
 */
#include "ui/LoginItem.h"

#include <syslog.h>

namespace lumivane {

LoginItem::LoginItem(LoginItemService& service, Log log) : service_(service), log_(std::move(log)) {
  setIsEnabled(service_.isRegistered());
}

void LoginItem::setEnabled(bool enabled) {
  bool registered = service_.isRegistered();
  if (enabled && !registered) {
    if (auto failure = service_.registerItem()) log_("LoginItem: failed to register: " + *failure);
  } else if (!enabled && registered) {
    if (auto failure = service_.unregisterItem()) log_("LoginItem: failed to unregister: " + *failure);
  }
  // Read back even after a failure, so the flag never just repeats the request.
  setIsEnabled(service_.isRegistered());
}

void LoginItem::setIsEnabled(bool value) {
  // A callback that reads `isEnabled` directly still sees the old value.
  changes_.notify();
  isEnabled_ = value;
}

void LoginItem::systemLog(const std::string& line) { ::syslog(LOG_WARNING, "%s", line.c_str()); }

}  // namespace lumivane
