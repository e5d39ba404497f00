#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discord/DiscordIPCClient.h"
#include "support/SerialQueue.h"
#include "testsupport/FakeDiscordPeer.h"
#include "testsupport/IPCTestSupport.h"
#include "testsupport/TempDir.h"

namespace lumivane::test {

/// What a client told its owner, in the order it arrived on the main queue: "Connecting",
/// "Connected", "Disconnected", "ready", "error <text>".
class ClientEvents {
 public:
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  [[nodiscard]] std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }
  /// Waits until `event` has arrived at least `times` times.
  bool waitFor(const std::string& event, std::size_t times = 1,
               std::chrono::milliseconds timeout = FakeDiscordPeer::kTimeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

/// An activity that differs from others by its name.
inline RichPresence presenceNamed(const std::string& name) {
  RichPresence p;
  p.name = name;
  p.details = "Working on: lumivane";
  p.state = "1.2k tokens";
  p.timestamps = Timestamps{1'781'524'800'000, std::nullopt};
  return p;
}

/// A real client (real queues and threads) against a fake peer listening at
/// $XDG_RUNTIME_DIR/discord-ipc-0 in a temp home.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    startPeer(FakeDiscordPeer::Options{});
    createClient(DiscordIPCClient::Options{});
  }

  /// Replaces the client with one made with `options` (the environment is filled in).
  void createClient(DiscordIPCClient::Options options) {
    options.environment = environmentOf({{"XDG_RUNTIME_DIR", home.runtime().string()}});
    client = DiscordIPCClient::create(mainQueue, std::move(options));
    client->onStateChange = [this](DiscordIPC::State s) { events.add(std::string(DiscordIPC::displayText(s))); };
    client->onReady = [this] { events.add("ready"); };
    client->onError = [this](const std::string& text) { events.add("error " + text); };
  }

  void TearDown() override {
    // The client may be held a moment longer by work still running on its queues, which post
    // to mainQueue: wait until it is gone before the fixture's members go.
    std::weak_ptr<DiscordIPCClient> weak = client;
    client.reset();
    peer.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the client outlived its owner";
    // `expired` is a relaxed read; a turn of the main queue orders its last delivery before
    // the members below go.
    flushMain();
  }

  void startPeer(FakeDiscordPeer::Options options) {
    peer.reset();
    peer = std::make_unique<FakeDiscordPeer>(FakeDiscordPeer::socketPathIn(home.runtime()), options);
  }

  /// Waits until the main queue has delivered everything queued to it so far.
  void flushMain() {
    mainQueue.sync([] {});
  }

  static RichPresence activity(const std::string& name) { return presenceNamed(name); }

  static nlohmann::json json(const RichPresence& p) { return nlohmann::json::parse(*encode(p)); }
  static nlohmann::json sentActivity(const FakeDiscordPeer::Frame& f) { return f.json()["args"]["activity"]; }

  TempHome home;
  std::unique_ptr<FakeDiscordPeer> peer;
  SerialQueue mainQueue{"test.main"};
  ClientEvents events;
  std::shared_ptr<DiscordIPCClient> client;
};

}  // namespace lumivane::test
