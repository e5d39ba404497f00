#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace lumivane::bench {

/// Writes Claude Code transcript lines as the tool writes them: a prompt, then per response
/// several assistant lines (one per content block) sharing message.id and requestId and
/// repeating the usage, tool results with long outputs, now and then a summary or a
/// file-history-snapshot line. Deterministic for a seed.
class TranscriptWriter {
 public:
  TranscriptWriter(std::uint64_t seed, std::string cwd);

  /// Appends one exchange (prompt, responses, tool results) stamped from `timeMs` on, moving
  /// `timeMs` forward by at most `stepMs` per line but never past `limitMs`.
  void exchange(std::string& out, std::int64_t& timeMs, std::int64_t stepMs, std::int64_t limitMs);
  /// Appends one assistant line of a new response stamped `timeMs`.
  void assistantLine(std::string& out, std::int64_t timeMs);

 private:
  std::string id(const char* prefix, int length);
  std::string uuid();
  std::string text(std::size_t minBytes, std::size_t maxBytes);
  void envelope(std::string& out, const char* type, std::int64_t timeMs, const std::string& parent);
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  std::mt19937_64 rng_;
  std::string cwd_;
  std::string sessionId_;
  std::string model_;
  std::string lastUuid_;
};

/// What to generate below a projects directory. Sizes are approximate (whole exchanges).
struct TreeShape {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  /// How many of the files, holding how many of the bytes, were written today; the others
  /// were written on earlier days and carry those days' dates.
  std::size_t todayFiles = 0;
  std::uint64_t todayBytes = 0;
  std::uint64_t seed = 1;
};

struct GeneratedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  bool today = false;
};

/// Writes the tree of `shape` below `root` (created if needed), stamped relative to `nowMs`:
/// today's files end shortly before `nowMs`, the newest one last.
std::vector<GeneratedFile> generateTree(const std::filesystem::path& root, const TreeShape& shape, std::int64_t nowMs);

/// Writes one transcript of about `bytes` with entries from `fromMs` to `toMs` and sets its
/// modification date to `toMs`.
std::uint64_t writeTranscript(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed,
                              const std::string& cwd, std::int64_t fromMs, std::int64_t toMs);

/// Sets a file's modification date to `ms` since the epoch.
void setMtime(const std::filesystem::path& path, std::int64_t ms);

}  // namespace lumivane::bench
