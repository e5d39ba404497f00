#pragma once

#include <optional>

#include "session/SessionInfo.h"
#include "support/Observable.h"

namespace lumivane {

/// The session watcher as its owner sees it: started and stopped on the main queue, with the
/// current session published as the observable `current` (main queue only).
class ClaudeSession {
 public:
  virtual ~ClaudeSession() = default;
  ClaudeSession() = default;
  ClaudeSession(const ClaudeSession&) = delete;
  ClaudeSession& operator=(const ClaudeSession&) = delete;

  /// Starts the file events, the 5-second timer and one immediate scan. Once per start/stop cycle.
  virtual void start() = 0;
  /// Tears the file events and the timer down. Harmless when repeated or never started.
  virtual void stop() = 0;
  /// How recently the newest transcript must have changed to count as active; read by the
  /// next scan. Written on the main queue, read on the scan queue.
  virtual void setActiveWindowSeconds(double seconds) = 0;
  [[nodiscard]] virtual double activeWindowSeconds() const = 0;

  /// Absent when no transcript changed within the active window.
  Observable<std::optional<SessionInfo>>& current() { return current_; }
  [[nodiscard]] const Observable<std::optional<SessionInfo>>& current() const { return current_; }

 protected:
  /// Assigns `value` unless it equals `current`: equal results notify nobody. Main queue only.
  void assignIfChanged(std::optional<SessionInfo> value) {
    if (current_.get() != value) current_.set(std::move(value));
  }

 private:
  Observable<std::optional<SessionInfo>> current_;
};

}  // namespace lumivane
