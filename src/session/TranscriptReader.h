#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/TranscriptLine.h"

namespace lumivane {

/// A gap between two consecutive counted entries of one transcript that counts as active time.
struct ActiveInterval {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  auto operator<=>(const ActiveInterval&) const = default;  // NOLINT(modernize-use-nullptr): a false positive on <=>
};

/// Wide enough that no sum of 64-bit counts overflows; totals are clamped once, at the end,
/// so they do not depend on the order in which the counts are added.
__extension__ typedef __int128 WideSum;

/// Hashes text so that a `std::string_view` finds a `std::string` key without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using ResponseTokens = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

/// One transcript summarised for one local day.
struct DayAggregate {
  /// The first non-empty "cwd" in the file, whatever its day.
  std::optional<std::string> cwd;
  /// The last non-empty "message.model" other than "<synthetic>", whatever its day.
  std::optional<std::string> model;
  /// Timestamp of the last entry, in file order, that counts for today.
  std::optional<std::int64_t> lastTodayMs;
  /// Sum of this file's distinct `intervals`.
  std::int64_t activeMsToday = 0;
  /// Input plus output tokens of today's entries, each response counted once.
  std::int64_t tokensToday = 0;

  // What the scan needs to merge the files without counting copies twice: today's responses
  // (message.id and requestId) with their largest total, the tokens of entries without both
  // ids, and the active intervals, sorted and distinct.
  ResponseTokens responseTokens;
  WideSum unkeyedTokens = 0;
  std::vector<ActiveInterval> intervals;
  // Intervals found out of time order since the last `finishAggregate`, which merges them in.
  std::vector<ActiveInterval> lateIntervals;
  // The exact sums of `responseTokens` and of the lengths of `intervals`, kept up as lines are
  // read, so that continuing a long file costs only its new lines.
  WideSum responseSum = 0;
  WideSum intervalSum = 0;

  bool operator==(const DayAggregate&) const = default;
};

/// Sum clamped to the 64-bit limits: corrupt or hostile counts must not overflow.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
/// `sum` clamped to the 64-bit limits.
std::int64_t clampToInt64(WideSum sum);

/// Writes into `key` the key under which lines of one response are counted once.
void responseKey(std::string& key, std::string_view messageId, std::string_view requestId);

/// Reads transcripts line by line in bounded memory (chunks; one line at a time, at most
/// `maxLineBytes`) and can continue a file where an earlier read stopped. Lines end at LF, CR
/// or CR LF only. Not thread-safe: one reader per scan queue.
class TranscriptReader {
 public:
  /// Small enough to stay in the L2 cache between the read and the parse, and held for good.
  static constexpr std::size_t chunkBytes = std::size_t{256} << 10;
  /// A longer line is skipped (its bytes still count for the UTF-8 rule): it would have to be
  /// held whole in memory to be parsed.
  static constexpr std::size_t maxLineBytes = std::size_t{8} << 20;
  static constexpr std::int64_t maxGapMs = 300'000;

  /// How far a file has been read for one day, with all that continuing needs. Holds
  /// complete lines only.
  struct Progress {
    std::int64_t dayStartMs = 0;
    /// Just past the terminator of the last complete line.
    std::uint64_t offset = 0;
    /// False once a line held invalid UTF-8: the file then counts as empty whatever follows.
    bool validUTF8 = true;
    std::optional<std::int64_t> previousCountedMs;
    /// The summary of the complete lines (empty once `validUTF8` is false).
    DayAggregate counted;
    /// The first and the last bytes of [0, offset) as they were read (up to `printBytes` of
    /// each): a later read continues only from a file that still holds them. Taken from the
    /// bytes parsed, not read back afterwards, so a file rewritten during a read is not
    /// taken for what was counted.
    std::string head;
    std::string tail;
  };

  static constexpr std::size_t printBytes = 64;

  TranscriptReader();

  /// Continues `progress` over the bytes [progress.offset, endOffset) of `fd`, committing every
  /// complete line. An unterminated last line is evaluated without being committed: then
  /// `withTail` receives the summary including it, otherwise it is reset. False when reading
  /// fails, or when `cancel` is set between two chunks; `progress` is then unusable.
  bool read(int fd, std::uint64_t endOffset, Progress& progress, std::optional<DayAggregate>& withTail,
            const std::atomic<bool>* cancel = nullptr);

  /// Whether the last `read` gave up because `cancel` was set.
  [[nodiscard]] bool cancelled() const { return cancelled_; }

  /// Runs the line handler on one line (without its terminator), for tests and benchmarks.
  void handleLine(Progress& progress, std::string_view line);

 private:
  // `data` must be followed by TranscriptLineParser::padding readable bytes.
  void countLine(Progress& progress, const char* data, std::size_t size);
  void appendPiece(const char* data, std::size_t size);
  void finishCarried(Progress& progress);
  // The carried, unterminated line is valid UTF-8 up to a character cut off at its end.
  [[nodiscard]] bool tailEndsInsideCharacter() const;

  TranscriptLineParser lineParser_;
  std::vector<char> chunk_;
  std::string line_;
  std::string key_;
  // An overlong line: only its UTF-8 validity is followed.
  bool overlong_ = false;
  bool cancelled_ = false;
  struct Utf8Stream {
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    bool bad = false;
    void feed(const char* data, std::size_t size);
    [[nodiscard]] bool valid() const { return !bad && need == 0; }
  } overlongUtf8_;
};

/// Fills in `tokensToday` and `activeMsToday` from the running sums.
void finishAggregate(DayAggregate& aggregate);

}  // namespace lumivane
