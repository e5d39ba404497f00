#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/Clock.h"

namespace lumivane {

/// The current coding session, as the transcript scan finds it.
struct SessionInfo {
  /// Never empty: repository name, else a name from the transcript folder, else "Claude Code".
  std::string projectName;
  /// Display name of the last model the newest transcript used; absent when it names none.
  std::optional<std::string> model;
  /// Now minus today's active time, so that it stays put while the developer keeps working.
  std::int64_t startEpochMs = 0;
  /// Input plus output tokens of today's entries over all transcripts.
  std::int64_t totalTokens = 0;
  /// Modification date of the newest transcript.
  WallTime lastModified{};

  bool operator==(const SessionInfo&) const = default;
};

}  // namespace lumivane
