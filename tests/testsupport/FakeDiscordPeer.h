#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumivane::test {

/// A scripted stand-in for the Discord desktop client. It listens on a Unix socket (normally
/// `socketPathIn(runtimeDir)` in a temp XDG_RUNTIME_DIR), accepts any number of connections,
/// records every frame it receives, answers each handshake with a READY dispatch and each
/// command with a reply (as the real client does), and lets the test send anything at any
/// point: pings, close frames, ERROR events, raw bytes for split or truncated frames, or hang
/// up. All members are safe to call from any thread; waits are bounded and return false (or
/// absent) on timeout. Connections are numbered from 1 in the order they were accepted; a
/// connection argument of 0 means the latest one.
class FakeDiscordPeer {
 public:
  using Millis = std::chrono::milliseconds;
  static constexpr Millis kTimeout{10000};

  enum Opcode : std::uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };

  struct Options {
    /// Send READY as soon as a handshake frame arrives.
    bool answerHandshake = true;
    /// Answer every command frame with a reply whose "evt" is null.
    bool replyToCommands = true;
    /// False: accept connections but never read from them (nor answer anything by itself).
    bool readFrames = true;
    /// Received payloads are recorded up to this many bytes (`Frame::length` keeps the whole
    /// size), so that floods do not fill the test's memory. Answers use the whole payload.
    std::size_t recordedPayloadBytes = std::size_t(-1);
  };

  struct Frame {
    int connection = 0;
    std::uint32_t opcode = 0;
    std::string payload;
    /// The payload's size on the wire.
    std::size_t length = 0;
    /// The payload as JSON; a discarded value when it is not JSON.
    [[nodiscard]] nlohmann::json json() const;
    /// An activity command: opcode 1 with "cmd" "SET_ACTIVITY".
    [[nodiscard]] bool isSetActivity() const;
    /// For an activity command: whether it clears (its "activity" is null).
    [[nodiscard]] bool isClear() const;
  };

  using FrameHook = std::function<void(FakeDiscordPeer&, const Frame&)>;
  using LogSink = std::function<void(const std::string& jsonLine)>;

  explicit FakeDiscordPeer(std::filesystem::path socketPath);
  FakeDiscordPeer(std::filesystem::path socketPath, Options options);
  /// Closes every connection and removes the socket file.
  ~FakeDiscordPeer();
  FakeDiscordPeer(const FakeDiscordPeer&) = delete;
  FakeDiscordPeer& operator=(const FakeDiscordPeer&) = delete;

  /// `directory`/discord-ipc-`n`, where the client looks first.
  static std::filesystem::path socketPathIn(const std::filesystem::path& directory, int n = 0);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Behaviour, changeable at any time.
  void setAnswerHandshake(bool on);
  /// Runs on the peer's thread after each received frame has been recorded and answered.
  void setFrameHook(FrameHook hook);
  /// Receives one JSON line per event: {"event":"connected"|"frame"|"closed", "connection":N,
  /// and for frames "opcode", "length", "payload" (the raw text) and "json" (parsed or null)}.
  void setLogSink(LogSink sink);

  // What has happened so far.
  [[nodiscard]] std::vector<Frame> frames() const;
  [[nodiscard]] std::vector<Frame> framesOn(int connection) const;
  [[nodiscard]] std::vector<Frame> setActivities(int connection = -1) const;  // -1: all connections
  [[nodiscard]] int connectionCount() const;
  [[nodiscard]] int openConnectionCount() const;
  [[nodiscard]] bool isOpen(int connection) const;

  // Bounded waits.
  bool waitUntil(const std::function<bool()>& condition, Millis timeout = kTimeout) const;
  bool waitForConnections(int count, Millis timeout = kTimeout) const;
  bool waitForClosed(int connection, Millis timeout = kTimeout) const;
  /// The first frame (in arrival order) that matches, waiting for it.
  std::optional<Frame> waitForFrame(const std::function<bool(const Frame&)>& match, Millis timeout = kTimeout) const;
  /// The `index`-th (from 0) activity command on `connection` (-1: on any).
  std::optional<Frame> waitForSetActivity(int connection = -1, std::size_t index = 0, Millis timeout = kTimeout) const;
  /// Pings with a fresh payload and waits for its pong. Everything the client wrote on that
  /// connection before answering has been recorded when this returns true.
  bool barrier(int connection = 0, Millis timeout = kTimeout);

  // Sending; false when there is no such open connection or the bytes could not be written
  // within the timeout.
  bool send(std::uint32_t opcode, std::string_view payload, int connection = 0);
  bool sendRaw(std::string_view bytes, int connection = 0);
  bool sendReady(int connection = 0);
  bool sendPing(std::string_view payload, int connection = 0);
  bool sendClose(int code, std::string_view message, int connection = 0);
  /// An ERROR dispatch with data.message.
  bool sendError(std::string_view message, int connection = 0);
  /// Closes the connection from this side; the client sees the end of the stream.
  void hangUp(int connection = 0);

  /// Header (little-endian opcode and length) and payload, as the wire carries them.
  static std::string encodeFrame(std::uint32_t opcode, std::string_view payload);
  /// The READY dispatch the real client sends after the handshake.
  static std::string readyPayload();

 private:
  struct Connection;

  void serve();
  void readFrom(const std::shared_ptr<Connection>& connection);
  void received(const std::shared_ptr<Connection>& connection, Frame frame);
  void markClosed(const std::shared_ptr<Connection>& connection);
  std::shared_ptr<Connection> find(int connection) const;
  void log(const nlohmann::json& line);
  void changed();

  std::filesystem::path path_;
  Options options_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 0;
  bool stopping_ = false;
  std::map<int, std::shared_ptr<Connection>> connections_;  // the open ones
  std::uint64_t accepted_ = 0;
  std::vector<Frame> frames_;
  FrameHook hook_;
  LogSink sink_;
  std::uint64_t nextBarrier_ = 0;

  std::thread thread_;
};

}  // namespace lumivane::test
