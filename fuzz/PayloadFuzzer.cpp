// Hostile texts in every field the presence carries: a session's project and model, the image
// keys of the settings, any token count, type and start. The activity built from them keeps
// each shown text within the length Discord accepts (in UTF-16 units), cut only between
// characters and no sooner than needed; its encoding exists whenever the texts are valid UTF-8
// and then parses back, with another JSON parser, to exactly the values put in; the
// SET_ACTIVITY command around it does too.
//
// Input: a control byte (bit 0..3: show model, project, tokens, model present), 8 bytes of
// token count, 8 of start, 8 of activity type, then the project, model, large and small image
// keys, each as a 2-byte length and its bytes (the rest of the input for the last one).
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "app/Activity.h"
#include "discord/Payload.h"
#include "settings/KeyValueStorage.h"
#include "settings/SettingsStore.h"

namespace {

using lumivane::fuzz::isValidUtf8;
using simdjson::dom::element;

struct Reader {
  std::string_view rest;
  std::uint64_t number() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && !rest.empty(); ++i) {
      v |= std::uint64_t{static_cast<unsigned char>(rest[0])} << (8 * i);
      rest.remove_prefix(1);
    }
    return v;
  }
  std::string text() {
    std::size_t n = 0;
    for (int i = 0; i < 2 && !rest.empty(); ++i) {
      n |= std::size_t{static_cast<unsigned char>(rest[0])} << (8 * i);
      rest.remove_prefix(1);
    }
    if (n > rest.size()) n = rest.size();
    std::string out(rest.substr(0, n));
    rest.remove_prefix(n);
    return out;
  }
};

// The length Discord measures: UTF-16 code units, two for a character beyond the Basic
// Multilingual Plane (a four-byte sequence).
std::size_t utf16Width(unsigned char lead) {
  if ((lead & 0xC0) == 0x80) return 0;
  return lead >= 0xF0 ? 2 : 1;
}

std::size_t utf16Units(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += utf16Width(static_cast<unsigned char>(c));
  return n;
}

// `shown` is `full` itself, or the longest start of `full` within the limit that ends between
// two characters.
void checkLimited(std::string_view shown, std::string_view full) {
  if (!full.starts_with(shown)) std::abort();
  if (utf16Units(shown) > lumivane::maxActivityTextLength) std::abort();
  if (shown.size() < full.size()) {
    const auto next = static_cast<unsigned char>(full[shown.size()]);
    if ((next & 0xC0) == 0x80) std::abort();                                                    // inside a character
    if (utf16Units(shown) + utf16Width(next) <= lumivane::maxActivityTextLength) std::abort();  // cut too soon
  }
  if (isValidUtf8(full) && !isValidUtf8(shown)) std::abort();
}

void expectString(element object, const char* key, const std::optional<std::string>& value) {
  auto field = object[key];
  if (!value) {
    if (field.error() != simdjson::NO_SUCH_FIELD) std::abort();
    return;
  }
  std::string_view text;
  if (field.get_string().get(text) != simdjson::SUCCESS || text != *value) std::abort();
}

void expectInt(element object, const char* key, const std::optional<std::int64_t>& value) {
  auto field = object[key];
  if (!value) {
    if (field.error() != simdjson::NO_SUCH_FIELD) std::abort();
    return;
  }
  std::int64_t number = 0;
  if (field.get_int64().get(number) != simdjson::SUCCESS || number != *value) std::abort();
}

void expectPresence(element json, const lumivane::RichPresence& p) {
  if (!json.is_object()) std::abort();
  expectInt(json, "type", p.type);
  expectString(json, "name", p.name);
  expectString(json, "details", p.details);
  expectString(json, "state", p.state);
  if (p.timestamps) {
    expectInt(json["timestamps"], "start", p.timestamps->start);
    expectInt(json["timestamps"], "end", p.timestamps->end);
  }
  if (p.assets) {
    element assets = json["assets"];
    expectString(assets, "large_image", p.assets->large_image);
    expectString(assets, "large_text", p.assets->large_text);
    expectString(assets, "small_image", p.assets->small_image);
    expectString(assets, "small_text", p.assets->small_text);
  }
  if (p.buttons) {
    simdjson::dom::array buttons;
    if (json["buttons"].get_array().get(buttons) != simdjson::SUCCESS || buttons.size() != p.buttons->size()) {
      std::abort();
    }
    std::size_t i = 0;
    for (element b : buttons) {
      expectString(b, "label", (*p.buttons)[i].label);
      expectString(b, "url", (*p.buttons)[i].url);
      ++i;
    }
  }
}

simdjson::dom::parser& parser() {
  static simdjson::dom::parser instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{std::string_view(reinterpret_cast<const char*>(data), size)};
  const unsigned control = in.rest.empty() ? 0 : static_cast<unsigned char>(in.rest[0]);
  if (!in.rest.empty()) in.rest.remove_prefix(1);
  lumivane::SessionInfo session;
  session.totalTokens = static_cast<std::int64_t>(in.number());
  session.startEpochMs = static_cast<std::int64_t>(in.number());
  const auto type = static_cast<std::int64_t>(in.number());
  session.projectName = in.text();
  std::string model = in.text();
  if ((control & 8U) != 0) session.model = model;
  const std::string largeKey = in.text();
  const std::string smallKey(in.rest);

  lumivane::MemoryStorage storage;
  lumivane::SettingsStore settings(storage);
  settings.setShowModel((control & 1U) != 0);
  settings.setShowProject((control & 2U) != 0);
  settings.setShowTokens((control & 4U) != 0);
  settings.setActivityType(type);
  settings.setLargeImageKey(largeKey);
  settings.setSmallImageKey(smallKey);

  const lumivane::RichPresence presence = lumivane::buildPresence(session, settings);
  if (lumivane::buildPresence(session, settings) != presence) std::abort();
  if (!presence.name) std::abort();
  if (session.model && settings.showModel()) {
    checkLimited(*presence.name, *session.model);
  } else if (*presence.name != "lumivane") {
    std::abort();
  }
  if (presence.details) checkLimited(*presence.details, "Working on: " + session.projectName);
  if (presence.state) {
    if (session.totalTokens <= 0 || utf16Units(*presence.state) > lumivane::maxActivityTextLength) std::abort();
  }

  const bool textsValid =
      isValidUtf8(session.projectName) && isValidUtf8(model) && isValidUtf8(largeKey) && isValidUtf8(smallKey);
  const auto encoded = lumivane::encode(presence);
  if (textsValid && !encoded) std::abort();
  if (encoded) {
    if (!isValidUtf8(*encoded)) std::abort();
    if (lumivane::encode(presence) != encoded) std::abort();
    element json;
    if (parser().parse(*encoded).get(json) != simdjson::SUCCESS) std::abort();
    expectPresence(json, presence);
    if (lumivane::signature(presence) != *encoded) std::abort();
  }

  // The command that carries it; with no activity, an explicit null.
  for (bool clear : {false, true}) {
    lumivane::SetActivityCommand command;
    command.nonce = lumivane::makeUUID();
    command.args.pid = static_cast<std::int32_t>(type);
    if (!clear) command.args.activity = presence;
    const auto text = lumivane::encode(command);
    if (!clear && encoded.has_value() != text.has_value()) std::abort();
    if (clear && !text) std::abort();
    if (!text) continue;
    element json;
    if (parser().parse(*text).get(json) != simdjson::SUCCESS) std::abort();
    expectString(json, "cmd", std::string("SET_ACTIVITY"));
    expectString(json, "nonce", command.nonce);
    expectInt(json["args"], "pid", command.args.pid);
    if (clear) {
      if (!json["args"]["activity"].is_null()) std::abort();
    } else {
      expectPresence(json["args"]["activity"], presence);
    }
  }

  // The handshake with any client ID.
  lumivane::HandshakePayload handshake;
  handshake.client_id = smallKey;
  const auto hello = lumivane::encode(handshake);
  if (isValidUtf8(smallKey) != hello.has_value()) std::abort();
  if (hello) {
    element json;
    if (parser().parse(*hello).get(json) != simdjson::SUCCESS) std::abort();
    expectInt(json, "v", std::int64_t{1});
    expectString(json, "client_id", smallKey);
  }
  return 0;
}
