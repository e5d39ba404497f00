#include "discord/FrameAction.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "discord/DiscordIPC.h"
#include "support/JsonNumbers.h"

namespace lumivane {
namespace {

using simdjson::dom::element;

std::optional<element> parseObject(simdjson::dom::parser& parser, std::string_view payload) {
  element root;
  auto error = parser.parse(payload.data(), payload.size(), true).get(root);
  if (std::string widened; error == simdjson::NUMBER_ERROR && widenBigIntegers(payload, widened))
    error = parser.parse(widened.data(), widened.size(), true).get(root);
  if (error != simdjson::SUCCESS) return std::nullopt;
  if (!root.is_object()) return std::nullopt;
  return root;
}

std::optional<std::string> textAt(const element& object, std::string_view key) {
  std::string_view text;
  if (object[key].get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::string(text);
}

// The close code as text: a number in its decimal form, "?" when it is missing or unusable.
std::string codeText(const element& object) {
  element code;
  if (object["code"].get(code) != simdjson::SUCCESS) return "?";
  std::int64_t signedValue = 0;
  std::uint64_t unsignedValue = 0;
  double doubleValue = 0;
  std::string_view text;
  if (code.get_int64().get(signedValue) == simdjson::SUCCESS) return std::to_string(signedValue);
  if (code.get_uint64().get(unsignedValue) == simdjson::SUCCESS) return std::to_string(unsignedValue);
  if (code.get_double().get(doubleValue) == simdjson::SUCCESS) {
    // Codes are integers; one written as 4000.0 still reads as 4000. One beyond 64 bits is
    // read as a double: below 1e21 it shows in plain digits, the shortest that read back as
    // it, as a JavaScript peer writes it.
    if (std::abs(doubleValue) < 1e21 && doubleValue == std::trunc(doubleValue)) {
      char digits[32];
      auto [end, ec] =
          std::to_chars(digits, digits + sizeof digits, doubleValue + 0.0, std::chars_format::fixed);  // -0 is 0
      if (ec == std::errc()) return std::string(digits, end);
    }
    return simdjson::minify(code);
  }
  if (code.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  return "?";
}

FrameAction closeAction(simdjson::dom::parser& parser, std::string_view payload) {
  auto object = parseObject(parser, payload);
  if (!object) return {FrameAction::Kind::error, "Connection closed (code ?)"};
  if (auto message = textAt(*object, "message")) return {FrameAction::Kind::error, *message};
  return {FrameAction::Kind::error, "Connection closed (code " + codeText(*object) + ")"};
}

FrameAction eventAction(simdjson::dom::parser& parser, std::string_view payload) {
  auto object = parseObject(parser, payload);
  if (!object) return {};
  auto event = textAt(*object, "evt");
  if (!event) return {};
  if (*event == "READY") return {FrameAction::Kind::ready, {}};
  if (*event == "ERROR") {
    element data;
    if ((*object)["data"].get(data) == simdjson::SUCCESS && data.is_object()) {
      if (auto message = textAt(data, "message")) return {FrameAction::Kind::error, *message};
    }
    return {FrameAction::Kind::error, "Discord reported an error"};
  }
  return {};
}

}  // namespace

FrameAction FrameAction::interpret(std::uint32_t opcode, std::string_view payload) {
  using Opcode = DiscordIPC::Opcode;
  if (opcode == static_cast<std::uint32_t>(Opcode::ping)) return {Kind::pong, std::string(payload)};
  if (opcode != static_cast<std::uint32_t>(Opcode::close) && opcode != static_cast<std::uint32_t>(Opcode::frame)) {
    return {};
  }
  // Simple to keep per call: frames are rare and small, and this runs on one queue only.
  simdjson::dom::parser parser;
  return opcode == static_cast<std::uint32_t>(Opcode::close) ? closeAction(parser, payload)
                                                             : eventAction(parser, payload);
}

}  // namespace lumivane
