#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "discord/DiscordIPC.h"
#include "discord/IPCTransport.h"
#include "support/Queue.h"

namespace lumivane {

/// The connection to the Discord desktop client over its local IPC socket. All connection logic
/// and every write run on the io queue; a blocking read loop runs on the read queue; callbacks
/// go to the main queue in the order they were emitted. Queued work and retry timers hold the
/// client weakly, so it must be owned through a std::shared_ptr (see `create`).
class DiscordIPCClient final : public DiscordIPC, public std::enable_shared_from_this<DiscordIPCClient> {
 public:
  static constexpr const char* ioQueueLabel = "com.vireline.ipc.io";
  static constexpr const char* readQueueLabel = "com.vireline.ipc.read";

  struct Options {
    /// Defaults: SerialQueues labelled `ioQueueLabel` and `readQueueLabel`.
    std::shared_ptr<Queue> ioQueue;
    std::shared_ptr<Queue> readQueue;
    /// Default: real Unix sockets with the same-user check.
    std::shared_ptr<SocketConnector> connector;
    /// Default: the process environment, read at every attempt.
    Environment environment;
    /// How long `clearActivitySync` may hold its caller in all.
    Millis quitBound{2000};
    /// How long one write may wait for a peer that stopped reading. Past it the connection
    /// is ended (a frame may be cut short) and the usual reconnect follows.
    Millis writeBound{5000};
  };

  /// `mainQueue` must outlive the client.
  static std::shared_ptr<DiscordIPCClient> create(Queue& mainQueue);
  static std::shared_ptr<DiscordIPCClient> create(Queue& mainQueue, Options options);
  ~DiscordIPCClient() override;

  void connect(std::string clientID) override;
  void setActivity(RichPresence activity) override;
  void clearActivity() override;
  /// Sends a clear if a socket is open and ready. Returns once that is done, or after
  /// `quitBound` at the latest (including the wait for work queued before it); past the bound
  /// the clear is abandoned. From then on no write waits past that deadline, and one the io
  /// queue is stuck in is cut off, so that the `disconnect` that follows runs at once.
  void clearActivitySync() override;
  void disconnect() override;
  /// Within `quitBound`.
  void drain() override;

  /// Retry delay after `attempt` retries: 2, 4, 8, 16, then 30 seconds.
  static Millis reconnectDelay(std::int64_t attempt);

  /// Bytes of frames read but not yet handled on the io queue above which the read loop waits:
  /// a peer that floods while the io queue is held up must not fill memory.
  static constexpr std::size_t maxReadBacklog = std::size_t{16} << 20;
  /// What a queued frame counts beyond its payload: the step and bookkeeping around it.
  static constexpr std::size_t queuedFrameOverhead = 512;

 private:
  struct Socket;
  struct Private {};

 public:
  DiscordIPCClient(Private, Queue& mainQueue, Options options);

 private:
  template <class F>
  void onIo(F fn);

  void attemptConnect();
  void scheduleReconnect();
  IPCResult sendActivity(const std::optional<RichPresence>& activity,
                         std::optional<SteadyTime> deadline = std::nullopt);
  IPCResult sendFrame(Opcode opcode, std::string_view payload, std::optional<SteadyTime> deadline = std::nullopt);
  void startReadLoop(std::shared_ptr<Socket> socket);
  void handleFrame(const std::shared_ptr<Socket>& from, std::uint32_t opcode, const std::string& data,
                   const std::shared_ptr<void>& backlogShare);
  void endOfConnection(const std::shared_ptr<Socket>& socket);
  void closeSocket();
  void setState(State state);
  void emitState(State state);
  template <class F>
  void emit(F work);

  Queue& mainQueue_;
  std::shared_ptr<Queue> ioQueue_;
  std::shared_ptr<Queue> readQueue_;
  std::shared_ptr<SocketConnector> connector_;
  Environment environment_;
  Millis quitBound_;
  Millis writeBound_;

  // All below belong to the io queue, except `shouldRun_`, which the read loop also reads.
  State state_ = State::disconnected;
  std::shared_ptr<Socket> socket_;
  std::string clientID_;
  std::atomic<bool> shouldRun_{false};
  bool ready_ = false;
  std::int64_t reconnectAttempt_ = 0;
  std::optional<RichPresence> currentActivity_;
  // Bumped by every connect and disconnect: a retry armed under an earlier one does nothing.
  std::uint64_t generation_ = 0;
  TaskHandle pendingRetry_;

  // The socket the io queue is writing to at this moment, for `clearActivitySync` to cut off
  // from the calling thread; and the deadline of the quit, which no write may pass.
  std::mutex writingMutex_;
  std::shared_ptr<Socket> writing_;
  std::optional<SteadyTime> quitDeadline_;
};

}  // namespace lumivane
