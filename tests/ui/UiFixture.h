/*
 * Sets up the app delegate on fakes so widget tests can drive it and see what it did. The
 * factories handed to the delegate create the fake session and IPC and leave raw pointers to them
 * in the fixture, through which tests inject events and read recorded calls. Work then waits in
 * two places, the virtual-time queue and the Qt event loop, so a test calls settle() between
 * causing something and checking it.
 */
#pragma once

#include <QCoreApplication>
#include <memory>

#include <gmock/gmock.h>

#include "app/AppDelegate.h"
#include "app/PresenceController.h"
#include "settings/KeyValueStorage.h"
#include "support/VirtualTime.h"
#include "testsupport/Fakes.h"
#include "testsupport/TempDir.h"

namespace lumivane::test {

/// A registration the test controls, for the "Launch at login" switch.
class StubLoginService final : public LoginItemService {
 public:
  [[nodiscard]] bool isRegistered() const override { return registered; }
  std::optional<std::string> registerItem() override {
    ++registerCalls;
    // A set failure is returned on each call until the test clears it; the call is still counted
    // and the registered flag keeps its value.
    if (failure) return failure;
    registered = true;
    return std::nullopt;
  }
  std::optional<std::string> unregisterItem() override {
    ++unregisterCalls;
    registered = false;
    return std::nullopt;
  }
  bool registered = false;
  std::optional<std::string> failure;
  int registerCalls = 0;
  int unregisterCalls = 0;
};

/// The delegate with fakes behind the controller: the controller runs on virtual time, the
/// widgets on the Qt event loop.
class UiFixture : public ::testing::Test {
 protected:
  UiFixture() {
    main = time.makeQueue("main");
    delegate = std::make_unique<AppDelegate>(storage, loginService,
                                             AppDelegate::Factories{[this] {
                                                                      auto s = std::make_shared<FakeClaudeSession>();
                                                                      // The shared_ptr goes to the caller, so this pointer
                                                                      // does not keep the fake alive.
                                                                      session = s.get();
                                                                      return s;
                                                                    },
                                                                    [this] {
                                                                      auto i = std::make_shared<FakeDiscordIPC>();
                                                                      ipc = i.get();
                                                                      return i;
                                                                    }},
                                             *main, time, [this](const std::string& line) { log.push_back(line); });
    // Only the factories fill session and ipc, so the controller is requested before a test body
    // dereferences them.
    delegate->controller();
  }

  /// Runs what the controller queued and what the widgets queued, until both are idle.
  void settle() {
    // Controller work can post widget events and the reverse; a queue, widget, queue, widget chain
    // takes two rounds. The count is fixed, so longer chains need another call.
    for (int i = 0; i < 3; ++i) {
      time.runPending();
      QCoreApplication::processEvents();
    }
  }

  TempHome home;
  VirtualTime time;
  std::unique_ptr<Queue> main;
  MemoryStorage storage;
  StubLoginService loginService;
  std::vector<std::string> log;
  FakeClaudeSession* session = nullptr;
  FakeDiscordIPC* ipc = nullptr;
  // Declared last to be destroyed first: it was built on the storage, login service, queue, clock
  // and log above.
  std::unique_ptr<AppDelegate> delegate;
};

}  // namespace lumivane::test
