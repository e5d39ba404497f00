/*
 * Plays the server end of a framed protocol on a Unix socket for tests. One background thread
 * accepts clients, joins their bytes into frames, then records, answers and passes on each frame,
 * while test threads send, hang up and wait. Both sides share the connection map, the frame list
 * and a version counter under `mutex_`; a change is made under that lock and then announced
 * through `changed()`, which wakes `waitUntil`. Hooks, log sinks and socket writes run with
 * `mutex_` released, because they may call back into methods that lock it.
 */
#include "testsupport/FakeDiscordPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>

namespace lumivane::test {
namespace {

// Far above anything a client sends; a larger announced length is treated as a broken stream.
constexpr std::uint32_t kMaxFrame = 64U << 20U;

// Goes from the highest byte down, so 2C 01 00 00 gives 1 * 256 + 44 = 300. The cast to unsigned
// char keeps bytes from 80 up from being sign-extended over the higher bits. The caller must have
// checked that four bytes are there.
std::uint32_t littleEndianAt(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8U) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}

void putLittleEndian(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFFU));
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("FakeDiscordPeer: " + what + ": " + std::strerror(errno));
}

}  // namespace

// Held by shared pointer from the map and from whoever is polling or sending. The descriptor is
// closed only with the last reference, so its number cannot be reused for another socket while a
// thread is still working with it.
struct FakeDiscordPeer::Connection {
  Connection(int identifier, int descriptor) : id(identifier), fd(descriptor) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const int id;
  const int fd;
  std::string buffer;    // bytes of a frame not yet complete; the peer's thread only
  std::mutex sendMutex;  // keeps frames from different senders whole
};

nlohmann::json FakeDiscordPeer::Frame::json() const { return nlohmann::json::parse(payload, nullptr, false); }

// A recorded payload that was cut to `recordedPayloadBytes` in the middle of its object no longer
// parses, so such a frame does not count as an activity command.
bool FakeDiscordPeer::Frame::isSetActivity() const {
  if (opcode != frame) return false;
  auto j = json();
  return j.is_object() && j.value("cmd", std::string()) == "SET_ACTIVITY";
}

bool FakeDiscordPeer::Frame::isClear() const {
  if (!isSetActivity()) return false;
  auto j = json();
  return j.contains("args") && j["args"].is_object() && j["args"].contains("activity") &&
         j["args"]["activity"].is_null();
}

FakeDiscordPeer::FakeDiscordPeer(std::filesystem::path socketPath)
    : FakeDiscordPeer(std::move(socketPath), Options{}) {}

FakeDiscordPeer::FakeDiscordPeer(std::filesystem::path socketPath, Options options)
    : path_(std::move(socketPath)), options_(options) {
  std::filesystem::create_directories(path_.parent_path());
  // `bind` fails when the path exists, even if it is only a socket file left by an earlier run.
  std::filesystem::remove(path_);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path_.string();
  // An equal length is refused too, which leaves room for the terminating zero that the cleared
  // struct provides.
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("FakeDiscordPeer: path too long: " + text);
  std::memcpy(address.sun_path, text.data(), text.size());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("socket");
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind " + text);
  if (::listen(listenFd_, 64) != 0) fail("listen");
  int pipeFds[2];
  // Non-blocking at both ends: the loop in `serve` that empties the pipe ends when nothing is
  // left, and a wake-up write never stalls its caller.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  // Started last, because `serve` uses the listening socket and the pipe from its first round on.
  thread_ = std::thread([this] { serve(); });
}

// The flag is set before the wake-up byte, so the thread finds it when `poll` returns. The
// descriptors are closed only after the join, since the thread polls them until then, and from
// there on the map is used without the lock.
FakeDiscordPeer::~FakeDiscordPeer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  (void)!::write(wakeWrite_, "x", 1);
  thread_.join();
  for (auto& [id, connection] : connections_) ::shutdown(connection->fd, SHUT_RDWR);
  connections_.clear();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::filesystem::path FakeDiscordPeer::socketPathIn(const std::filesystem::path& directory, int n) {
  return directory / ("discord-ipc-" + std::to_string(n));
}

void FakeDiscordPeer::setAnswerHandshake(bool on) {
  std::lock_guard lock(mutex_);
  options_.answerHandshake = on;
}

void FakeDiscordPeer::setFrameHook(FrameHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void FakeDiscordPeer::setLogSink(LogSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

std::vector<FakeDiscordPeer::Frame> FakeDiscordPeer::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<FakeDiscordPeer::Frame> FakeDiscordPeer::framesOn(int connection) const {
  std::vector<Frame> result;
  for (auto& f : frames()) {
    if (f.connection == connection) result.push_back(f);
  }
  return result;
}

std::vector<FakeDiscordPeer::Frame> FakeDiscordPeer::setActivities(int connection) const {
  std::vector<Frame> result;
  for (auto& f : frames()) {
    if ((connection < 0 || f.connection == connection) && f.isSetActivity()) result.push_back(f);
  }
  return result;
}

int FakeDiscordPeer::connectionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(accepted_);
}

int FakeDiscordPeer::openConnectionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

bool FakeDiscordPeer::isOpen(int connection) const {
  std::lock_guard lock(mutex_);
  return connections_.count(connection) != 0;
}

// The version is read before the condition is tested. If a frame arrives during the test, say
// version 5 becomes 6, the wait below sees the difference and the loop tests again at once, so no
// change is missed. The condition runs unlocked because it usually calls members such as
// `frames()` that take `mutex_` themselves.
bool FakeDiscordPeer::waitUntil(const std::function<bool()>& condition, Millis timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      seen = version_;
    }
    if (condition()) return true;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
      // Released for the same reason, as the condition gets one last chance at the deadline.
      lock.unlock();
      return condition();
    }
  }
}

bool FakeDiscordPeer::waitForConnections(int count, Millis timeout) const {
  return waitUntil([&] { return connectionCount() >= count; }, timeout);
}

// A connection not yet accepted is not open either, so the count has to reach its number first.
bool FakeDiscordPeer::waitForClosed(int connection, Millis timeout) const {
  return waitUntil([&] { return connectionCount() >= connection && !isOpen(connection); }, timeout);
}

std::optional<FakeDiscordPeer::Frame> FakeDiscordPeer::waitForFrame(const std::function<bool(const Frame&)>& match,
                                                                    Millis timeout) const {
  std::optional<Frame> found;
  waitUntil(
      [&] {
        for (auto& f : frames()) {
          if (match(f)) {
            found = f;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::optional<FakeDiscordPeer::Frame> FakeDiscordPeer::waitForSetActivity(int connection, std::size_t index,
                                                                          Millis timeout) const {
  std::optional<Frame> found;
  waitUntil(
      [&] {
        auto commands = setActivities(connection);
        if (commands.size() <= index) return false;
        found = commands[index];
        return true;
      },
      timeout);
  return found;
}

// Relies on the stream keeping its order: whatever the client wrote before its pong is read and
// recorded before it. The target is looked up once, so 0 cannot move to a newer connection
// halfway. The pong is compared as recorded, so `recordedPayloadBytes` must have room for a
// payload like {"barrier":1}, 13 bytes. Called from a frame hook it can only time out, since the
// hook occupies the thread that would read the pong.
bool FakeDiscordPeer::barrier(int connection, Millis timeout) {
  // The client may report its connection before the accept here has registered it.
  std::shared_ptr<Connection> target;
  waitUntil([&] { return (target = find(connection)) != nullptr; }, timeout);
  if (!target) return false;
  std::string payload;
  {
    std::lock_guard lock(mutex_);
    // Counted up under the lock, so a late pong for an earlier barrier never matches this one.
    payload = "{\"barrier\":" + std::to_string(++nextBarrier_) + "}";
  }
  if (!sendPing(payload, target->id)) return false;
  int id = target->id;
  // Lets go of the connection, so that its descriptor can close if it is hung up during the wait.
  target.reset();
  return waitForFrame([&](const Frame& f) { return f.connection == id && f.opcode == pong && f.payload == payload; },
                      timeout)
      .has_value();
}

bool FakeDiscordPeer::send(std::uint32_t opcode, std::string_view payload, int connection) {
  return sendRaw(encodeFrame(opcode, payload), connection);
}

// Holds the connection's own lock for all the bytes, so a frame that needs several writes is not
// mixed with another. MSG_DONTWAIT turns a full socket buffer into EAGAIN, which is then waited
// out up to the deadline; MSG_NOSIGNAL makes a vanished client an error instead of a SIGPIPE that
// would end the test. After a false result part of the bytes may already have gone out.
bool FakeDiscordPeer::sendRaw(std::string_view bytes, int connection) {
  auto target = find(connection);
  if (!target) return false;
  std::lock_guard guard(target->sendMutex);
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    ssize_t n = ::send(target->fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{target->fd, POLLOUT, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool FakeDiscordPeer::sendReady(int connection) { return send(frame, readyPayload(), connection); }

bool FakeDiscordPeer::sendPing(std::string_view payload, int connection) { return send(ping, payload, connection); }

bool FakeDiscordPeer::sendClose(int code, std::string_view message, int connection) {
  return send(close, nlohmann::json{{"code", code}, {"message", message}}.dump(), connection);
}

bool FakeDiscordPeer::sendError(std::string_view message, int connection) {
  nlohmann::json error = {
      {"cmd", "DISPATCH"}, {"data", {{"code", 1000}, {"message", message}}}, {"evt", "ERROR"}, {"nonce", nullptr}};
  return send(frame, error.dump(), connection);
}

// The byte in the pipe makes `serve` start a new round and drop its own reference to the
// connection, which would otherwise keep the descriptor open.
void FakeDiscordPeer::hangUp(int connection) {
  if (auto target = find(connection)) markClosed(target);
  (void)!::write(wakeWrite_, "x", 1);
}

// Opcode 1 with payload "{}" becomes 01 00 00 00, 02 00 00 00, 7B 7D: ten bytes, of which the
// length field counts only the last two.
std::string FakeDiscordPeer::encodeFrame(std::uint32_t opcode, std::string_view payload) {
  std::string bytes;
  putLittleEndian(bytes, opcode);
  putLittleEndian(bytes, static_cast<std::uint32_t>(payload.size()));
  bytes.append(payload);
  return bytes;
}

std::string FakeDiscordPeer::readyPayload() {
  return R"({"cmd":"DISPATCH","data":{"v":1,"config":{"cdn_host":"cdn.discordapp.com",)"
         R"("api_endpoint":"//discord.com/api","environment":"production"},"user":{"id":"1045800378228281345",)"
         R"("username":"fake.peer","discriminator":"0","global_name":"Fake Peer","avatar":null,)"
         R"("avatar_decoration_data":null,"bot":false,"flags":0,"premium_type":0}},"evt":"READY","nonce":null})";
}

// Builds the poll set anew in each round, so connections added or closed by the last one are taken
// into account. It blocks without a time limit, which is why other threads have to write to the
// pipe to be noticed.
void FakeDiscordPeer::serve() {
  while (true) {
    std::vector<std::shared_ptr<Connection>> reading;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (options_.readFrames) {
        // Copies the shared pointers, which keeps each descriptor valid during `poll` even if
        // another thread hangs up meanwhile.
        for (auto& [id, connection] : connections_) reading.push_back(connection);
      }
    }
    // Slots 0 and 1 are fixed, so `reading[i]` belongs to `fds[i + 2]` further down.
    std::vector<pollfd> fds{{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (auto& connection : reading) fds.push_back({connection->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        int id = 0;
        {
          // Registered under the lock before it is announced, so a woken waiter finds the
          // connection. The scope ends first because `changed()` and `log` lock the same mutex.
          std::lock_guard lock(mutex_);
          id = static_cast<int>(++accepted_);
          connections_.emplace(id, std::make_shared<Connection>(id, fd));
        }
        changed();
        log({{"event", "connected"}, {"connection", id}});
      }
    }
    for (std::size_t i = 0; i < reading.size(); ++i) {
      // Any event counts, not just POLLIN: on a hang-up or error the read reports it and the
      // connection is closed there.
      if (fds[i + 2].revents != 0) readFrom(reading[i]);
    }
  }
}

// Reads once per round and then takes out every complete frame. With 25 bytes buffered and a
// length of 12, 8 + 12 = 20 are consumed and 5 stay until more arrive. End of stream and real
// errors close the connection, while "nothing to read" and an interrupted call simply wait for the
// next round.
void FakeDiscordPeer::readFrom(const std::shared_ptr<Connection>& connection) {
  char chunk[65536];
  ssize_t n = ::recv(connection->fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    markClosed(connection);
    return;
  }
  auto& buffer = connection->buffer;
  buffer.append(chunk, static_cast<std::size_t>(n));
  while (buffer.size() >= 8) {
    std::uint32_t length = littleEndianAt(buffer, 4);
    // Without this limit a garbled header could announce up to 4 GiB, and the loop would go on
    // collecting for a frame that never completes.
    if (length > kMaxFrame) {
      markClosed(connection);
      return;
    }
    if (buffer.size() < 8 + std::size_t{length}) break;
    Frame f{connection->id, littleEndianAt(buffer, 0), buffer.substr(8, length), length};
    buffer.erase(0, 8 + std::size_t{length});
    received(connection, std::move(f));
  }
}

// The order is fixed: record, wake the waiters, log, answer, then run the hook. Waiters can
// therefore see a frame before its answer is sent. Options and hook are copied under the lock, so
// a change made meanwhile applies from the next frame.
void FakeDiscordPeer::received(const std::shared_ptr<Connection>& connection, Frame f) {
  Options options;
  FrameHook hook;
  {
    std::lock_guard lock(mutex_);
    frames_.push_back(f);
    // Only the recorded copy is cut; `f` stays whole for the log, the answer and the hook.
    if (frames_.back().payload.size() > options_.recordedPayloadBytes) {
      frames_.back().payload.resize(options_.recordedPayloadBytes);
      frames_.back().payload.shrink_to_fit();
    }
    options = options_;
    hook = hook_;
  }
  changed();
  nlohmann::json parsed = f.json();
  log({{"event", "frame"},
       {"connection", f.connection},
       {"opcode", f.opcode},
       {"length", f.length},
       {"payload", f.payload},
       {"json", parsed.is_discarded() ? nlohmann::json(nullptr) : parsed}});
  if (f.opcode == handshake && options.answerHandshake) {
    sendReady(connection->id);
  } else if (f.opcode == frame && options.replyToCommands && parsed.is_object() && parsed.contains("cmd") &&
             parsed["cmd"].is_string() && parsed["cmd"] != "DISPATCH") {
    // The reply echoes the activity and the nonce, so a client can match it to its command. An
    // activity of null, or none at all, gives null data.
    nlohmann::json data = nullptr;
    if (parsed.contains("args") && parsed["args"].is_object() && parsed["args"].contains("activity")) {
      data = parsed["args"]["activity"];
    }
    nlohmann::json reply = {{"cmd", parsed["cmd"]},
                            {"data", data},
                            {"evt", nullptr},
                            {"nonce", parsed.contains("nonce") ? parsed["nonce"] : nlohmann::json(nullptr)}};
    send(frame, reply.dump(), connection->id);
  }
  if (hook) hook(*this, f);
}

// Can be reached from the peer's thread and from `hangUp` at the same time. Whoever erases the map
// entry does the rest and the other returns, so "closed" is logged once per connection.
void FakeDiscordPeer::markClosed(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mutex_);
    if (connections_.erase(connection->id) == 0) return;
  }
  // The descriptor closes once the last sender lets go; shut it down now so the client sees
  // the end of the stream at once.
  ::shutdown(connection->fd, SHUT_RDWR);
  changed();
  log({{"event", "closed"}, {"connection", connection->id}});
}

std::shared_ptr<FakeDiscordPeer::Connection> FakeDiscordPeer::find(int connection) const {
  std::lock_guard lock(mutex_);
  if (connections_.empty()) return nullptr;
  // Ids only grow and the map is sorted by them, so the last entry is the newest connection that
  // is still open.
  if (connection == 0) return connections_.rbegin()->second;
  auto it = connections_.find(connection);
  return it == connections_.end() ? nullptr : it->second;
}

void FakeDiscordPeer::log(const nlohmann::json& line) {
  LogSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  // A payload may hold bytes that are not UTF-8, on which `dump` throws by default; the replace
  // handler writes U+FFFD for them.
  if (sink) sink(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Counting under the mutex means a waiter cannot miss the step between checking the version and
// falling asleep. Callers must not hold `mutex_`, which is not recursive.
void FakeDiscordPeer::changed() {
  {
    std::lock_guard lock(mutex_);
    ++version_;
  }
  changed_.notify_all();
}

}  // namespace lumivane::test
