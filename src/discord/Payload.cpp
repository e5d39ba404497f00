/*
 * Turns the presence structs into JSON text in two steps: the toJson overloads build an ordered
 * tree from the inside out, and dump serialises it for each encode overload. The tree keeps
 * insertion order, so the order of the statements here is the order of the keys in the text.
 * Nothing is shared between calls.
 */
#include "discord/Payload.h"

#include <nlohmann/json.hpp>
#include <uuid/uuid.h>

namespace lumivane {
namespace {

using Json = nlohmann::ordered_json;

// An absent value adds no key at all, not a null: Timestamps with start 5 and no end becomes
// {"start":5}.
template <class T>
void put(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

Json toJson(const Timestamps& t) {
  Json j = Json::object();
  put(j, "start", t.start);
  put(j, "end", t.end);
  return j;
}

Json toJson(const Assets& a) {
  Json j = Json::object();
  put(j, "large_image", a.large_image);
  put(j, "large_text", a.large_text);
  put(j, "small_image", a.small_image);
  put(j, "small_text", a.small_text);
  return j;
}

Json toJson(const RichPresence& p) {
  Json j = Json::object();
  put(j, "type", p.type);
  put(j, "name", p.name);
  put(j, "details", p.details);
  put(j, "state", p.state);
  if (p.timestamps) j["timestamps"] = toJson(*p.timestamps);
  if (p.assets) j["assets"] = toJson(*p.assets);
  // Absent and empty differ: an empty vector still writes "buttons":[].
  if (p.buttons) {
    Json buttons = Json::array();
    for (const auto& b : *p.buttons) buttons.push_back(Json{{"label", b.label}, {"url", b.url}});
    j["buttons"] = std::move(buttons);
  }
  return j;
}

// Only the JSON library's own exceptions become an absent result; others, such as std::bad_alloc,
// pass through to the caller.
std::optional<std::string> dump(const Json& j) {
  try {
    // Strict: a text that is not valid UTF-8 fails the encoding instead of going out mangled.
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> encode(const RichPresence& presence) { return dump(toJson(presence)); }

std::optional<std::string> encode(const HandshakePayload& handshake) {
  return dump(Json{{"v", handshake.v}, {"client_id", handshake.client_id}});
}

std::optional<std::string> encode(const SetActivityCommand& command) {
  Json args = Json::object();
  args["pid"] = command.args.pid;
  // Assigned directly because put would drop the key when there is no activity.
  args["activity"] = command.args.activity ? toJson(*command.args.activity) : Json(nullptr);
  Json j = Json::object();
  j["cmd"] = command.cmd;
  j["nonce"] = command.nonce;
  j["args"] = std::move(args);
  return dump(j);
}

std::string makeUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

}  // namespace lumivane
