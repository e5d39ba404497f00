#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "discord/Payload.h"
#include "session/SessionInfo.h"

namespace lumivane {

class SettingsStore;

/// Discord rejects an activity whose texts exceed this many characters, counted in UTF-16 code
/// units as JavaScript counts them, and then shows nothing.
inline constexpr std::size_t maxActivityTextLength = 128;
inline constexpr std::string_view claudeCodeInfoURL = "https://docs.anthropic.com/en/docs/claude-code/overview";

/// The activity for a session under the current settings.
RichPresence buildPresence(const SessionInfo& session, const SettingsStore& settings);
/// Short form of a token count: "999", "12.3K", "2.3M" (a full stop whatever the locale).
std::string formatTokens(std::int64_t n);
/// The change signature: the activity's encoding, or a fresh random UUID when that fails.
std::string signature(const RichPresence& presence);
/// The text cut to at most `maxUnits` UTF-16 code units, the measure of Discord's limits,
/// never inside a character.
std::string truncateUTF16Units(std::string text, std::size_t maxUnits);

}  // namespace lumivane
