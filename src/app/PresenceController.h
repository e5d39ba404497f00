#pragma once

#include <memory>
#include <optional>
#include <string>

#include "discord/DiscordIPC.h"
#include "session/ClaudeSession.h"
#include "support/Clock.h"
#include "support/Observable.h"
#include "support/Queue.h"

namespace lumivane {

class SettingsStore;

/// Joins the session watcher, the settings and the Discord connection: on every session or
/// settings change it decides between nothing, a clear and an activity, drops an activity equal
/// to the last one handed over, and hands over at most once every `minUpdateInterval`
/// (latest wins). Mirrors the connection's state and last error. Main queue only.
class PresenceController : public std::enable_shared_from_this<PresenceController> {
 public:
  /// The sentinel signature after a clear was handed over; never equal to a real signature.
  static constexpr const char* clearedSignature = "CLEARED";
  static constexpr Millis minUpdateInterval{3000};

  /// Takes ownership of the watcher and the client and subscribes to them and to `settings`.
  static std::shared_ptr<PresenceController> create(SettingsStore& settings, std::shared_ptr<ClaudeSession> session,
                                                    std::shared_ptr<DiscordIPC> ipc, Queue& mainQueue,
                                                    const Clock& clock);

  /// Once: copies the idle window into the watcher, starts it and connects if possible.
  void start();
  /// Connects (or reconnects) when presence is enabled and the trimmed client ID is not empty.
  void connectIfPossible();
  /// The three shutdown steps: the synchronous clear, the watcher's stop, the disconnect.
  /// Harmless when repeated.
  void shutdown();

  [[nodiscard]] DiscordIPC::State discordState() const { return discordState_; }
  [[nodiscard]] const std::optional<std::string>& lastError() const { return lastError_; }
  [[nodiscard]] bool started() const { return started_; }

  ClaudeSession& session() { return *session_; }
  DiscordIPC& ipc() { return *ipc_; }
  SettingsStore& settings() { return settings_; }

  /// Absent means nothing counts as already shown; the panel resets it when presence goes off.
  std::optional<std::string> lastPayloadSignature;

  /// Told before `discordState` or `lastError` is assigned, on every assignment.
  [[nodiscard]] Subscription subscribe(ChangeNotifier::Callback callback) {
    return changes_.subscribe(std::move(callback));
  }

 private:
  PresenceController(SettingsStore& settings, std::shared_ptr<ClaudeSession> session, std::shared_ptr<DiscordIPC> ipc,
                     Queue& mainQueue, const Clock& clock);
  void subscribe();
  void rebuild();
  void scheduleUpdate(RichPresence payload);
  void scheduleClear();
  void setDiscordState(DiscordIPC::State state);
  void setLastError(std::optional<std::string> error);

  SettingsStore& settings_;
  std::shared_ptr<ClaudeSession> session_;
  std::shared_ptr<DiscordIPC> ipc_;
  Queue& main_;
  const Clock& clock_;

  DiscordIPC::State discordState_ = DiscordIPC::State::disconnected;
  std::optional<std::string> lastError_;
  bool started_ = false;
  TaskHandle debounceWorkItem_;
  /// Monotonic, so that a wall-clock change cannot hold hand-overs back; absent = long ago.
  std::optional<SteadyTime> lastUpdateTime_;
  Subscription sessionSubscription_;
  Subscription settingsSubscription_;
  ChangeNotifier changes_;
};

}  // namespace lumivane
