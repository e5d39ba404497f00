#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "discord/Payload.h"

namespace lumivane {

/// The Discord client connection as its owner sees it. Every operation returns at once after
/// queuing its work on the connection's own queue, except `clearActivitySync`. Callbacks are
/// set on the main queue before the first `connect` and are delivered on the main queue, in
/// the order they were emitted.
class DiscordIPC {
 public:
  enum class State { disconnected, connecting, connected };

  /// Frame opcodes, sent and received alike.
  enum class Opcode : std::uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };

  /// Failures inside the connection; they never reach the callbacks.
  enum class IPCError { writeFailed, encodeFailed };

  static std::string_view displayText(State state) {
    switch (state) {
      case State::disconnected: return "Disconnected";
      case State::connecting: return "Connecting";
      case State::connected: return "Connected";
    }
    return "Disconnected";
  }

  virtual ~DiscordIPC() = default;
  DiscordIPC() = default;
  DiscordIPC(const DiscordIPC&) = delete;
  DiscordIPC& operator=(const DiscordIPC&) = delete;

  /// (Re)starts the connection with this application ID (trimmed, non-empty).
  virtual void connect(std::string clientID) = 0;
  /// Remembers the activity and sends it if the connection is ready; re-sent after every READY.
  virtual void setActivity(RichPresence activity) = 0;
  /// Forgets the activity and sends a clear if the connection is ready.
  virtual void clearActivity() = 0;
  /// Sends a clear, if a socket is open and ready, before it returns (within a bound).
  virtual void clearActivitySync() = 0;
  /// Stops running: clears the activity on the peer if ready, forgets it, closes the socket.
  virtual void disconnect() = 0;
  /// Waits, within a bound, for the work queued so far (the disconnect at quit) to finish, so
  /// that nothing is delivered to a main queue about to be destroyed. Nothing to wait for by default.
  virtual void drain() {}

  std::function<void(State)> onStateChange;
  std::function<void(const std::string&)> onError;
  std::function<void()> onReady;
};

}  // namespace lumivane
