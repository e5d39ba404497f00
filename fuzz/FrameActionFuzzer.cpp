// Any opcode with any payload, as the read loop hands them to the connection: a ping is
// echoed byte for byte, a close always reports something, unknown opcodes do nothing, and
// every text meant for the user is valid UTF-8, whatever the peer sent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FuzzSupport.h"
#include "discord/FrameAction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = lumivane::FrameAction::Kind;
  // The first four bytes are the opcode, little-endian as on the wire; the rest is the payload.
  std::uint32_t opcode = 0;
  std::size_t used = size < 4 ? size : 4;
  for (std::size_t i = 0; i < used; ++i) opcode |= std::uint32_t{data[i]} << (8 * i);
  const std::string_view payload(reinterpret_cast<const char*>(data) + used, size - used);

  const auto action = lumivane::FrameAction::interpret(opcode, payload);
  if (lumivane::FrameAction::interpret(opcode, payload) != action) std::abort();

  switch (opcode) {
    case 3:  // ping
      if (action.kind != Kind::pong || action.text != payload) std::abort();
      return 0;
    case 2:  // close
      if (action.kind != Kind::error) std::abort();
      break;
    case 1:  // events and command replies
      if (action.kind == Kind::pong) std::abort();
      // Bytes that are not UTF-8 are not JSON, hence no event.
      if (!lumivane::fuzz::isValidUtf8(payload) && action != lumivane::FrameAction{}) std::abort();
      break;
    default:
      if (action != lumivane::FrameAction{}) std::abort();
      return 0;
  }
  if (action.kind != Kind::error && !action.text.empty()) std::abort();
  if (!lumivane::fuzz::isValidUtf8(action.text)) std::abort();
  return 0;
}
