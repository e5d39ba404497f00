#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumivane {

// The bodies sent to the Discord client. Each encodes to compact JSON with its keys in
// declaration order and absent fields left out, so that equal values give identical text.

struct Timestamps {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  bool operator==(const Timestamps&) const = default;
};

struct Assets {
  std::optional<std::string> large_image;
  std::optional<std::string> large_text;
  std::optional<std::string> small_image;
  std::optional<std::string> small_text;
  bool operator==(const Assets&) const = default;
};

struct PresenceButton {
  std::string label;
  std::string url;
  bool operator==(const PresenceButton&) const = default;
};

struct RichPresence {
  std::optional<std::int64_t> type;
  std::optional<std::string> name;
  std::optional<std::string> details;
  std::optional<std::string> state;
  std::optional<Timestamps> timestamps;
  std::optional<Assets> assets;
  std::optional<std::vector<PresenceButton>> buttons;
  bool operator==(const RichPresence&) const = default;
};

struct HandshakePayload {
  std::int64_t v = 1;
  std::string client_id;
};

struct SetActivityArgs {
  std::int32_t pid = 0;
  /// Absent clears the activity; written as null, never left out.
  std::optional<RichPresence> activity;
};

struct SetActivityCommand {
  std::string cmd = "SET_ACTIVITY";
  std::string nonce;
  SetActivityArgs args;
};

/// Compact JSON text, or absent when a text is not valid UTF-8.
std::optional<std::string> encode(const RichPresence& presence);
std::optional<std::string> encode(const HandshakePayload& handshake);
std::optional<std::string> encode(const SetActivityCommand& command);

/// A new random (v4) UUID, 36 characters, upper-case hexadecimal digits.
std::string makeUUID();

}  // namespace lumivane
