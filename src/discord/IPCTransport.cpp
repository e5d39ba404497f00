#include "discord/IPCTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

namespace lumivane {
namespace {

void putLittleEndian(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFFU));
}

std::uint32_t getLittleEndian(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8U) |
         (static_cast<std::uint32_t>(bytes[2]) << 16U) | (static_cast<std::uint32_t>(bytes[3]) << 24U);
}

// Fills `buffer` completely; false when a read returns 0 (end of stream) or fails.
bool readInto(char* buffer, std::size_t count, int fd) {
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::read(fd, buffer + filled, count - filled);
    if (n < 0 && errno == EINTR) continue;  // a signal handler ran; the stream is fine
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// Exactly `count` bytes, or absent when the stream ends or fails first.
std::optional<std::string> readExact(std::size_t count, int fd) {
  std::string buffer(count, '\0');
  if (!readInto(buffer.data(), count, fd)) return std::nullopt;
  return buffer;
}

// Waits until `fd` can take more bytes or the deadline passes.
bool waitWritable(int fd, SteadyTime deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (p.revents & POLLOUT) != 0;
  }
}

// Where the Flatpak and Snap builds of Discord and of Vesktop keep their sockets, relative to
// XDG_RUNTIME_DIR.
constexpr const char* kSandboxDirectories[] = {
    "app/com.discordapp.Discord",
    "app/com.discordapp.DiscordCanary",
    "app/dev.vencord.Vesktop",
    ".flatpak/com.discordapp.Discord/xdg-run",
    ".flatpak/dev.vencord.Vesktop/xdg-run",
    "snap.discord",
    "snap.discord-canary",
};

std::string withoutOneTrailingSlash(std::string value) {
  if (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

void appendTen(std::vector<std::string>& out, const std::string& directory) {
  for (int n = 0; n <= 9; ++n) out.push_back(directory + "/discord-ipc-" + std::to_string(n));
}

}  // namespace

std::string encodeFrame(std::uint32_t opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 8);
  putLittleEndian(frame, opcode);
  putLittleEndian(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

IPCResult writeAll(std::string_view data, int fd, std::optional<SteadyTime> deadline) {
  std::size_t offset = 0;
  while (offset < data.size()) {
    int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
    ssize_t n = ::send(fd, data.data() + offset, data.size() - offset, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitWritable(fd, *deadline)) return DiscordIPC::IPCError::writeFailed;
      continue;
    }
    if (n <= 0) return DiscordIPC::IPCError::writeFailed;
    offset += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<IncomingFrameBytes> readFrame(int fd) {
  unsigned char header[8];
  if (!readInto(reinterpret_cast<char*>(header), sizeof header, fd)) return std::nullopt;
  IncomingFrameBytes frame;
  frame.opcode = getLittleEndian(header);
  std::uint32_t length = getLittleEndian(header + 4);
  if (length == 0) return frame;
  if (length > kMaxIncomingPayload) return std::nullopt;
  auto payload = readExact(length, fd);
  if (!payload) return std::nullopt;
  frame.payload = std::move(*payload);
  return frame;
}

Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
}

std::string tempBaseDirectory(const Environment& environment) {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    auto value = environment(name);
    if (value && !value->empty()) return withoutOneTrailingSlash(*value);
  }
  return "/tmp";
}

std::vector<std::string> socketCandidates(const Environment& environment) {
  std::vector<std::string> paths;
  appendTen(paths, tempBaseDirectory(environment));
  auto runtime = environment("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty()) {
    std::string base = withoutOneTrailingSlash(*runtime);
    for (const char* directory : kSandboxDirectories) appendTen(paths, base + "/" + directory);
  }
  return paths;
}

std::size_t UnixSocketConnector::maxPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

UniqueFd UnixSocketConnector::connect(const std::string& path) {
  // The path and its NUL must fit the address; a longer one is skipped like a refused one.
  if (path.size() > maxPathLength()) return {};
  // Close-on-exec so that the git children of the session watcher do not inherit the socket.
  // Non-blocking for the connect: a local socket then connects at once or fails, also when a
  // hung client has let its listen queue fill, where a blocking connect would wait for good.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  // Reads and writes are blocking, each with its own bound.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return fd;
}

bool UnixSocketConnector::peerIsSameUser(int fd) {
#ifdef SO_PEERCRED
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#endif
}

UniqueFd discoverAndConnect(SocketConnector& connector, const Environment& environment) {
  for (const auto& path : socketCandidates(environment)) {
    UniqueFd fd = connector.connect(path);
    if (fd && connector.peerIsSameUser(fd.get())) return fd;
  }
  return {};
}

}  // namespace lumivane
