#pragma once

#include <string>
#include <string_view>

#include "support/UniqueFd.h"

namespace lumivane {

/// The lock that makes one lumivane per user session: whichever process holds it runs the
/// presence client, tray program or headless. The kernel drops it when its holder dies, so a
/// crashed instance never blocks the next one.
class InstanceLock {
 public:
  enum class Outcome {
    acquired,
    /// Another process holds it.
    heldElsewhere,
    /// Neither the lock file nor the name beside it can be had; the caller runs without the
    /// guard.
    unavailable,
  };

  /// A per-user path: in `$XDG_RUNTIME_DIR` when that is absolute, otherwise in the temp dir
  /// with the user ID in the name.
  static std::string runtimePath(std::string_view appID, std::string_view suffix);
  /// The lock file of `appID`'s instances, the same for the tray and the headless program.
  static std::string lockPath(std::string_view appID) { return runtimePath(appID, ".instance.lock"); }

  Outcome acquire(const std::string& path);
  [[nodiscard]] bool held() const { return fd_ || name_; }

 private:
  UniqueFd fd_;
  // A name in the abstract socket namespace beside the file: temp cleaners remove files left
  // untouched for days, and a second instance would then lock a new file at the same path.
  UniqueFd name_;
};

}  // namespace lumivane
