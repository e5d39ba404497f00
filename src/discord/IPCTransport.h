#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discord/DiscordIPC.h"
#include "support/Clock.h"
#include "support/UniqueFd.h"

namespace lumivane {

// The byte level of the Discord connection: socket discovery, and the frames both sides speak
// (an 8-byte header of little-endian opcode and payload length, then the payload).

/// Nothing on success, otherwise why it failed.
using IPCResult = std::optional<DiscordIPC::IPCError>;

/// Incoming payloads above this size end the connection. Discord's messages are a few KB; the
/// length field alone would let a peer make us allocate up to 4 GiB.
inline constexpr std::size_t kMaxIncomingPayload = std::size_t{1} << 20;

struct IncomingFrameBytes {
  std::uint32_t opcode = 0;
  std::string payload;
  bool operator==(const IncomingFrameBytes&) const = default;
};

/// Header and payload in one buffer, reserved at its final size.
std::string encodeFrame(std::uint32_t opcode, std::string_view payload);

/// Writes all of `data`; a write that returns 0 or fails is `writeFailed` (bytes already written
/// stay written). Never raises SIGPIPE. With a deadline the write waits for buffer space only
/// until then, so that a peer that stopped reading cannot hold the caller.
IPCResult writeAll(std::string_view data, int fd, std::optional<SteadyTime> deadline = std::nullopt);

/// The next frame, or absent when the connection ended, failed, or announced a payload larger
/// than `kMaxIncomingPayload`.
std::optional<IncomingFrameBytes> readFrame(int fd);

/// Looks up one environment variable; absent when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment processEnvironment();

/// The directory of the client's sockets: the first of XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP that
/// is set and not empty, with one trailing "/" removed; "/tmp" when none is.
std::string tempBaseDirectory(const Environment& environment);

/// The socket paths to try, in order: discord-ipc-0..9 under the base directory, then the same
/// names in the directories where the Flatpak and Snap builds of Discord put them, under
/// XDG_RUNTIME_DIR when it is set.
std::vector<std::string> socketCandidates(const Environment& environment);

/// The system calls of discovery, replaceable so that tests can refuse, accept or fake a peer.
class SocketConnector {
 public:
  virtual ~SocketConnector() = default;
  /// A connected, blocking Unix stream socket for `path`, or empty when nothing accepts there
  /// or the path does not fit the socket address.
  virtual UniqueFd connect(const std::string& path) = 0;
  /// Whether the process on the other end of `fd` runs as this process's user.
  virtual bool peerIsSameUser(int fd) = 0;
};

class UnixSocketConnector final : public SocketConnector {
 public:
  /// Longest path that fits the address's path field with its terminating NUL.
  static std::size_t maxPathLength();

  UniqueFd connect(const std::string& path) override;
  bool peerIsSameUser(int fd) override;
};

/// The first candidate socket that accepts and belongs to this user, or empty. Sockets of
/// other users are closed and skipped: with the base falling back to a shared /tmp, another
/// local user could otherwise listen there and read the developer's project names.
UniqueFd discoverAndConnect(SocketConnector& connector, const Environment& environment);

}  // namespace lumivane
