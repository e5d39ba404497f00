#pragma once

#include <functional>
#include <memory>

#include "settings/SettingsStore.h"
#include "ui/LoginItem.h"

namespace lumivane {

class Clock;
class ClaudeSession;
class DiscordIPC;
class KeyValueStorage;
class PresenceController;
class Queue;

/// Owns the program's long-lived objects: the settings store, the login item and, made on
/// first use, the one presence controller. The UI and the headless loop take them from here.
/// Main queue only.
class AppDelegate {
 public:
  /// How the controller's session watcher and Discord client are made: the real ones in the
  /// program, fakes in tests. Called once, when the controller is first needed.
  struct Factories {
    std::function<std::shared_ptr<ClaudeSession>()> makeSession;
    std::function<std::shared_ptr<DiscordIPC>()> makeIPC;
  };

  AppDelegate(KeyValueStorage& defaults, LoginItemService& loginService, Factories factories, Queue& mainQueue,
              const Clock& clock, LoginItem::Log log = LoginItem::systemLog);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  SettingsStore& settings() { return settings_; }
  LoginItem& loginItem() { return loginItem_; }
  /// Made on the first call; every later call returns the same controller.
  PresenceController& controller();

  /// Once the main loop runs: starts the controller (a second call does nothing).
  void applicationDidFinishLaunching();
  /// The three shutdown steps: the synchronous clear, the watcher's stop, the disconnect.
  void applicationWillTerminate();

 private:
  SettingsStore settings_;
  LoginItem loginItem_;
  Factories factories_;
  Queue& main_;
  const Clock& clock_;
  std::shared_ptr<PresenceController> controller_;
};

}  // namespace lumivane
