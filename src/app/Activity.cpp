#include "app/Activity.h"

#include <algorithm>
#include <charconv>

#include "settings/SettingsStore.h"

namespace lumivane {
namespace {

// One digit after the point, rounded exactly as printf's "%.1f" rounds; to_chars never looks
// at the locale, so the separator is a full stop even after the UI has set one.
std::string oneDecimal(double value, char suffix) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer - 1, value, std::chars_format::fixed, 1);
  if (ec != std::errc()) return std::string(1, suffix);
  *end++ = suffix;
  return std::string(buffer, end);
}

}  // namespace

std::string formatTokens(std::int64_t n) {
  if (n >= 1'000'000) return oneDecimal(static_cast<double>(n) / 1'000'000.0, 'M');
  if (n >= 1'000) return oneDecimal(static_cast<double>(n) / 1'000.0, 'K');
  return std::to_string(n);
}

std::string truncateUTF16Units(std::string text, std::size_t maxUnits) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Continuation bytes (10xxxxxx) belong to the character before them; a four-byte
    // character lies beyond the Basic Multilingual Plane and takes a surrogate pair.
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t width = byte >= 0xF0 ? 2 : 1;
    if (units + width > maxUnits) {
      text.resize(i);
      break;
    }
    units += width;
  }
  return text;
}

RichPresence buildPresence(const SessionInfo& session, const SettingsStore& settings) {
  const auto limit = [](std::string text) { return truncateUTF16Units(std::move(text), maxActivityTextLength); };
  RichPresence p;

  std::int64_t type = settings.activityType();
  const auto& allowed = SettingsStore::allowedActivityTypes;
  bool offered = std::any_of(allowed.begin(), allowed.end(), [type](const auto& t) { return t.value == type; });
  p.type = offered ? type : 0;

  // An unknown model identifier is shown as it is, and may be of any length.
  p.name = settings.showModel() && session.model ? limit(*session.model) : std::string("lumivane");
  if (settings.showProject()) p.details = limit("Working on: " + session.projectName);
  if (settings.showTokens() && session.totalTokens > 0) p.state = limit(formatTokens(session.totalTokens) + " tokens");

  p.timestamps = Timestamps{session.startEpochMs, std::nullopt};

  Assets assets;
  if (!settings.largeImageKey().empty()) assets.large_image = settings.largeImageKey();
  assets.large_text = "lumivane";
  if (!settings.smallImageKey().empty()) assets.small_image = settings.smallImageKey();
  assets.small_text = "Active session";
  p.assets = std::move(assets);

  p.buttons = std::vector<PresenceButton>{{"What is Claude Code", std::string(claudeCodeInfoURL)}};
  return p;
}

std::string signature(const RichPresence& presence) {
  if (auto text = encode(presence)) return std::move(*text);
  return makeUUID();
}

}  // namespace lumivane
