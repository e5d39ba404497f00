// Whatever bytes a peer on the Discord socket sends: frames are read until the stream ends or a
// frame is refused, each exactly as its header announced, never by allocating beyond the
// payload cap, and the reader never waits once the peer has closed its end.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include <sys/socket.h>

#include "FuzzSupport.h"
#include "discord/IPCTransport.h"
#include "support/UniqueFd.h"

namespace {

using lumivane::IncomingFrameBytes;

std::uint32_t littleEndianAt(std::string_view bytes, std::size_t pos) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[pos + i])} << (8 * i);
  return value;
}

// The frame the stream holds at `pos`, moving `pos` past it; absent when the stream ends inside
// it or it announces more than the cap.
std::optional<IncomingFrameBytes> expectedFrame(std::string_view bytes, std::size_t& pos) {
  if (bytes.size() - pos < 8) return std::nullopt;
  IncomingFrameBytes frame;
  frame.opcode = littleEndianAt(bytes, pos);
  std::size_t length = littleEndianAt(bytes, pos + 4);
  if (length > lumivane::kMaxIncomingPayload || bytes.size() - pos - 8 < length) return std::nullopt;
  frame.payload = std::string(bytes.substr(pos + 8, length));
  pos += 8 + length;
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  lumivane::UniqueFd reader(fds[0]);
  lumivane::UniqueFd writer(fds[1]);

  // The peer writes everything in pieces of growing size (so that reads also come back short
  // and frames arrive split), then closes its sending side. When the reader gives up early,
  // closing the reader's end makes a write still blocked on a full buffer fail.
  std::thread peer([&] {
    std::string_view rest = bytes;
    for (std::size_t piece = 1; !rest.empty(); ++piece) {
      std::size_t n = piece < rest.size() ? piece : rest.size();
      if (lumivane::writeAll(rest.substr(0, n), writer.get())) break;
      rest.remove_prefix(n);
    }
    ::shutdown(writer.get(), SHUT_WR);
  });

  std::size_t pos = 0;
  {
    // A std::string of the largest payload takes one byte more for its terminator.
    lumivane::fuzz::AllocationLimit limit(lumivane::kMaxIncomingPayload + 64);
    while (true) {
      auto frame = lumivane::readFrame(reader.get());
      auto expected = expectedFrame(bytes, pos);
      if (frame != expected) std::abort();
      if (!frame) break;
    }
  }
  reader.reset();
  peer.join();
  return 0;
}
