#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "session/ProjectNaming.h"
#include "session/SessionInfo.h"
#include "session/TranscriptReader.h"
#include "support/Clock.h"

namespace lumivane {

/// `$CLAUDE_CONFIG_DIR/projects` when that variable is set and not empty (Claude Code keeps
/// all its data there then), otherwise `~/.claude/projects`.
std::filesystem::path projectsURL();

/// One transcript as the walk finds it.
struct Candidate {
  std::string path;
  /// The modification date; the distant past when it cannot be read.
  WallTime mtime{};
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
};

/// The date given to a transcript whose modification date cannot be read.
inline constexpr WallTime distantPast = WallTime::min();

/// Every `jsonl` file below `root`, in walk order (pre-order): hidden entries are skipped with
/// everything below them, directory symlinks are not followed, an unreadable directory is
/// skipped, and so is anything that is not a regular file (a FIFO must never be opened).
/// At most `maxOpenDirectories` directories are held open at a time, however deep the tree:
/// one per level would let a deep tree use up the process's descriptors.
std::vector<Candidate> findTranscripts(const std::string& root, std::size_t maxOpenDirectories = 16);

/// A transcript's summary for one day, with what is needed to continue reading it.
struct CacheEntry {
  /// The modification date and day the summary was made for.
  WallTime mtime{};
  std::int64_t dayStartMs = 0;
  /// What the file counts for that day: its complete lines plus an unterminated last line.
  [[nodiscard]] const DayAggregate& aggregate() const { return withTail ? *withTail : progress.counted; }

  // Continuing: the file must be the same (device and inode), not shorter than the offset,
  // and the bytes at its start and just before the offset must be unchanged.
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  bool resumable = false;
  /// The read from the file's start saw it written to meanwhile.
  bool changedUnderRead = false;
  TranscriptReader::Progress progress;
  std::optional<DayAggregate> withTail;
  /// Distinct for every summary a scanner computes (0 is the empty summary of a skipped file).
  std::uint64_t version = 0;
  /// The file could not be opened for want of descriptors or memory, which other programs
  /// share: it is tried again at the next scan instead of counting for nothing until it changes.
  bool retry = false;

  /// Whether this summary holds for `file` as it stands on the day starting at `dayStart`.
  [[nodiscard]] bool matches(const Candidate& file, std::int64_t dayStart) const {
    return !retry && mtime == file.mtime && dayStartMs == dayStart && device == file.device && inode == file.inode &&
           size == file.size;
  }
};

/// Today's totals over several transcripts.
struct MergedTotals {
  std::int64_t tokens = 0;
  std::int64_t activeMs = 0;
  bool operator==(const MergedTotals&) const = default;
};

/// Merges the summaries of all transcripts: a response found in several files counts once,
/// with its largest total, and so does an active interval found identically in several.
MergedTotals mergeSummaries(const std::vector<const DayAggregate*>& summaries);

/// The rescan of the transcript tree: finds the newest transcript, applies the active window,
/// summarises every transcript for today (cached per file; a grown file is read from where
/// the last read stopped; a file last modified before today is not read), merges the
/// summaries and names project and model. Keeps its caches between scans. One thread at a time,
/// but for `stopScans` and `allowScans`.
class TranscriptScan {
 public:
  /// With `incremental` false every changed file is read from its start and files modified
  /// before today are read too: the plain algorithm, kept to check the fast one against.
  explicit TranscriptScan(std::filesystem::path projectsRoot, bool incremental = true);

  /// One full rescan. Reads the clock before the aggregation (window) and after it (now).
  std::optional<SessionInfo> scan(double activeWindowSeconds, const Clock& clock);

  /// The summary of one transcript for the day starting at `dayStartMs`, from the cache when
  /// its modification date, identity and day are unchanged.
  const DayAggregate& aggregate(const Candidate& file, std::int64_t dayStartMs);

  [[nodiscard]] const std::filesystem::path& projectsRoot() const { return root_; }

  /// Asks a scan running on another thread to end soon: between two chunks of a file, or two
  /// files, it gives up, returns absent and keeps nothing half read. Scans stay stopped until
  /// `allowScans`. At quit this keeps a long first read from outliving the program.
  void stopScans() { stopped_.store(true, std::memory_order_relaxed); }
  void allowScans() { stopped_.store(false, std::memory_order_relaxed); }

  /// Per transcript path; pruned to the files present at the end of every active scan.
  std::unordered_map<std::string, CacheEntry> aggregateCache;
  ProjectNaming naming;

  /// How many bytes of transcript content the scans have read, for tests and benchmarks.
  std::uint64_t bytesRead = 0;

 private:
  const CacheEntry& summarise(const Candidate& file, std::int64_t dayStartMs);

  std::filesystem::path root_;
  bool incremental_;
  std::atomic<bool> stopped_{false};
  TranscriptReader reader_;
  std::uint64_t versions_ = 0;
  // The last merge and the summary versions it was made from: an unchanged tree reuses it.
  std::vector<std::uint64_t> mergedVersions_;
  MergedTotals merged_;
};

/// One scan of `root` with fresh caches, for `--status` and benchmarks.
std::optional<SessionInfo> scanOnce(const std::filesystem::path& root, double activeWindowSeconds, const Clock& clock);

}  // namespace lumivane
