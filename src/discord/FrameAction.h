#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumivane {

/// What one frame from the Discord client asks of the connection. Interpreting a frame is kept
/// apart from acting on it so that any bytes a peer sends can be checked on their own.
struct FrameAction {
  enum class Kind {
    ignore,  // unknown opcodes, unparsable payloads, other events and command replies
    pong,    // answer with `text`, the ping's payload byte for byte
    ready,   // the client accepted the handshake
    error,   // report `text` to the owner
  };
  Kind kind = Kind::ignore;
  std::string text;
  bool operator==(const FrameAction&) const = default;

  static FrameAction interpret(std::uint32_t opcode, std::string_view payload);
};

}  // namespace lumivane
