#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace lumivane::test {

/// One assistant entry of a Claude Code transcript, timestamped now, for tests that run the
/// whole program on a temp home.
inline std::string assistantEntryNow(const std::string& cwd, const std::string& model, std::int64_t inputTokens,
                                     std::int64_t outputTokens) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  (void)std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", ::gmtime_r(&now, &utc));
  return std::string(R"({"type":"assistant","timestamp":")") + stamp + R"(","cwd":")" + cwd +
         R"(","message":{"model":")" + model + R"(","id":"m1","usage":{"input_tokens":)" + std::to_string(inputTokens) +
         R"(,"output_tokens":)" + std::to_string(outputTokens) +
         R"(}},"requestId":"r1"})"
         "\n";
}

}  // namespace lumivane::test
