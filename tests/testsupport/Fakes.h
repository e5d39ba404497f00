#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "discord/DiscordIPC.h"
#include "session/ClaudeSession.h"

namespace lumivane::test {

/// A session watcher whose `current` the test sets directly.
class FakeClaudeSession final : public ClaudeSession {
 public:
  void start() override { ++startCount; }
  void stop() override { ++stopCount; }
  void setActiveWindowSeconds(double seconds) override { window = seconds; }
  [[nodiscard]] double activeWindowSeconds() const override { return window; }

  /// What the real watcher's publication does on the main queue.
  void publish(std::optional<SessionInfo> value) { assignIfChanged(std::move(value)); }

  int startCount = 0;
  int stopCount = 0;
  double window = 60.0;
};

/// A Discord client that records every call in order, as readable strings.
class FakeDiscordIPC final : public DiscordIPC {
 public:
  void connect(std::string clientID) override { calls.push_back("connect " + clientID); }
  void setActivity(RichPresence activity) override {
    calls.push_back("set " + activity.name.value_or("?"));
    activities.push_back(std::move(activity));
    if (onHandOver) onHandOver();
  }
  void clearActivity() override {
    calls.push_back("clear");
    if (onHandOver) onHandOver();
  }
  void clearActivitySync() override { calls.push_back("clearSync"); }
  void disconnect() override { calls.push_back("disconnect"); }
  // Counted apart from `calls`: it comes at destruction, after what the tests compare.
  void drain() override { ++drainCount; }

  // Simulated deliveries from the connection (the real one delivers on the main queue).
  void emitState(State state) {
    if (onStateChange) onStateChange(state);
  }
  void emitError(const std::string& text) {
    if (onError) onError(text);
  }
  void emitReady() {
    if (onReady) onReady();
  }

  std::vector<std::string> calls;
  int drainCount = 0;
  std::vector<RichPresence> activities;
  /// Runs after each activity or clear is recorded, so a test can look at the moment itself.
  std::function<void()> onHandOver;
};

}  // namespace lumivane::test
