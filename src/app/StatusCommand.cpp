#include "app/StatusCommand.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ostream>

#include <nlohmann/json.hpp>

#include "app/Activity.h"
#include "app/CommandLine.h"
#include "session/TranscriptScan.h"
#include "settings/SettingsSchema.h"
#include "settings/SettingsStore.h"
#include "support/Clock.h"
#include "support/Text.h"

namespace lumivane {
namespace {

using Json = nlohmann::ordered_json;

// Why `rebuild` would hand over no activity now, or absent when it would hand one over.
std::optional<std::string> noActivityReason(const std::optional<SessionInfo>& session, const SettingsStore& settings) {
  if (!settings.presenceEnabled()) return "presence is off";
  if (settings.doNotDisturb()) return "do not disturb is on";
  if (!session) return "no active session";
  return std::nullopt;
}

std::string duration(std::int64_t ms) {
  std::int64_t s = std::max<std::int64_t>(0, ms / 1000);
  char text[64];
  (void)std::snprintf(text, sizeof text, "%lldh %02lldm %02llds", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return text;
}

std::string localTime(WallTime t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  char text[64] = "?";
  if (::localtime_r(&seconds, &tm)) (void)std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace

int runStatusCommand(const Invocation& invocation, SettingsStore& settings, std::ostream& out, std::ostream& /*err*/) {
  const Clock& clock = SystemClock::instance();
  const auto root = projectsURL();
  const double window = settings.idleWindowSeconds();
  const std::optional<SessionInfo> session = scanOnce(root, window, clock);
  const auto reason = noActivityReason(session, settings);
  std::optional<std::string> activity;
  if (!reason) activity = encode(buildPresence(*session, settings));

  if (invocation.json) {
    Json result = Json::object();
    if (session) {
      result["session"] = Json{{"projectName", session->projectName},
                               {"model", session->model ? Json(*session->model) : Json(nullptr)},
                               {"startEpochMs", session->startEpochMs},
                               {"totalTokens", session->totalTokens},
                               {"lastModified", Clock::toEpochMs(session->lastModified)}};
    } else {
      result["session"] = nullptr;
    }
    // The activity exactly as it would go to Discord (null when it could not be encoded).
    result["activity"] = activity ? Json::parse(*activity) : Json(nullptr);
    // A folder name need not be UTF-8; such bytes are replaced rather than failing the output.
    out << result.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    return 0;
  }

  if (session) {
    // The project's name and the model come from outside: a folder, a repository's config, a
    // transcript.
    out << "Session: " << forTerminal(session->projectName) << '\n'
        << "  Model: " << forTerminal(session->model.value_or("none")) << '\n'
        << "  Tokens today: " << session->totalTokens << '\n'
        << "  Active today: " << duration(clock.nowMs() - session->startEpochMs) << '\n'
        << "  Last transcript change: " << localTime(session->lastModified) << '\n';
  } else if (std::error_code error; !std::filesystem::exists(root, error) && !error) {
    // Claude Code has not run for this user yet, or keeps its files elsewhere.
    out << "No active session: " << forTerminal(root.string()) << " does not exist\n";
  } else {
    out << "No active session: no transcript below " << forTerminal(root.string()) << " changed in the last "
        << formatSettingValue(window) << " s\n";
  }
  // Without an ID nothing connects, so nothing reaches Discord; the JSON form still gives the
  // activity as it would be sent.
  std::optional<std::string> shownReason = reason;
  if (!reason && trimUnicodeWhitespace(settings.clientID()).empty())
    shownReason = "no Discord application ID is set; store one with lumivane --set clientID=ID";
  if (shownReason) {
    out << "Activity: none (" << *shownReason << ")\n";
  } else if (!activity) {
    out << "Activity: none (it cannot be encoded)\n";
  } else {
    RichPresence presence = buildPresence(*session, settings);
    out << "Activity: " << forTerminal(presence.name.value_or(""));
    if (presence.details) out << " | " << forTerminal(*presence.details);
    if (presence.state) out << " | " << forTerminal(*presence.state);
    out << '\n';
  }
  return 0;
}

}  // namespace lumivane
