#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumivane::bench {

/// LUMIVANE_BENCH_SCALE: a factor for every tree size ("quick" is 0.02 for a smoke run);
/// 1 by default.
double scale();
/// `n` times the scale, at least `minimum`.
std::uint64_t scaled(std::uint64_t n, std::uint64_t minimum = 1);

/// A fresh directory below LUMIVANE_BENCH_DIR (else TMPDIR, else /tmp), removed with
/// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The baseline of reading: every byte of the files read in 1 MiB chunks and every line break
/// found (memchr). Returns the number of line breaks.
std::uint64_t readAndFindLines(const std::vector<std::filesystem::path>& files);

/// What the counting rules alone cost, with no summary built: every byte read in the scan's
/// chunks, lines split at LF and CR, and every line checked as the scan checks it, for UTF-8
/// and then by its line parser (a line counts only when all of it is valid JSON). Returns the
/// number of lines that parse.
std::uint64_t readAndCheckLines(const std::vector<std::filesystem::path>& files);
/// The same reads and splitting with every line run through simdjson's DOM parser, a general
/// validating parser, for comparison. Returns the number of lines that parse.
std::uint64_t readAndParseLines(const std::vector<std::filesystem::path>& files);
/// The same with only simdjson's first stage (UTF-8 check and structural index, no grammar,
/// escapes or numbers) on every line. Returns the number of lines it accepts.
std::uint64_t readAndIndexLines(const std::vector<std::filesystem::path>& files);

/// The same reads and line splitting with only the UTF-8 check of every line, which the rule
/// that a file holding bytes that are not UTF-8 counts for nothing needs. Returns the number of
/// valid lines.
std::uint64_t readAndValidateUTF8(const std::vector<std::filesystem::path>& files);

/// The baseline of walking: a bare recursive walk that stats every entry. Returns the count.
std::uint64_t statWalk(const std::filesystem::path& root);

/// VmHWM and VmRSS of this process, in bytes, from /proc/self/status.
std::uint64_t peakRss();
std::uint64_t currentRss();
/// Resets VmHWM to the current RSS (/proc/self/clear_refs); false where the kernel refuses.
bool resetPeakRss();

/// How far above its idle RSS one cold scan of `root` takes the peak RSS of a fresh process
/// (this program run again with `scanPeakFlag`), in bytes; 0 when that fails.
std::uint64_t scanPeakAboveIdle(const std::filesystem::path& root);
inline constexpr const char* scanPeakFlag = "--scan-peak-rss";
/// The child's side: scans `root` once and prints the peak RSS above idle, in bytes.
int runScanPeak(const char* root);

using Seconds = std::chrono::duration<double>;
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

/// Runs `f` `times` times and returns the fastest run in seconds.
template <class F>
double fastest(int times, F f) {
  double best = 1e300;
  for (int i = 0; i < times; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, secondsSince(start));
  }
  return best;
}

/// One line of the summary printed after all benchmarks.
struct Outcome {
  std::string name;
  std::string measure;  // what `value` is, e.g. "throughput vs read+memchr"
  double value = 0;
  double target = 0;     // 0: shown for information, without a target
  bool atLeast = false;  // the target is a lower bound
  std::string detail;
};
void record(Outcome outcome);
/// Prints the summary; false when a target was missed.
bool printSummary();

}  // namespace lumivane::bench
