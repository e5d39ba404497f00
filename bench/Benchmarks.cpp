// The scan's speed and memory, each as a ratio against a baseline measured in the same run
// on the same generated files (page cache warm for both). LUMIVANE_BENCH_SCALE shrinks the
// trees (quick: 2 %), LUMIVANE_BENCH_DIR says where they are written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "TreeGenerator.h"
#include "session/Timestamps.h"
#include "session/TranscriptReader.h"
#include "session/TranscriptScan.h"
#include "support/Clock.h"

namespace lumivane::bench {
namespace {

constexpr std::uint64_t MB = std::uint64_t{1} << 20;
// Long enough that every generated tree counts as active.
constexpr double window = 1e9;

const Clock& clock() { return SystemClock::instance(); }

std::vector<std::filesystem::path> paths(const std::vector<GeneratedFile>& files, bool todayOnly = false) {
  std::vector<std::filesystem::path> out;
  for (const auto& f : files) {
    if (!todayOnly || f.today) out.push_back(f.path);
  }
  return out;
}

std::uint64_t totalBytes(const std::vector<GeneratedFile>& files, bool todayOnly = false) {
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    if (!todayOnly || f.today) sum += f.size;
  }
  return sum;
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / static_cast<double>(MB));
  return text;
}

TreeShape coldShape() {
  TreeShape shape;
  shape.files = scaled(2000, 4);
  shape.bytes = scaled(500 * MB);
  shape.todayFiles = shape.files;
  shape.todayBytes = shape.bytes;
  shape.seed = 1;
  return shape;
}

// 1. Every file modified today and nothing cached: all of it is read and parsed.
/// Times the first scan of a fresh scanner on each iteration and returns the fastest, in
/// seconds; an iteration that reads other than `expectedBytes` fails the benchmark.
double timeFirstScans(benchmark::State& state, const std::filesystem::path& root, std::uint64_t expectedBytes,
                      const char* mismatch) {
  double best = 1e300;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    TranscriptScan scan(root);
    auto info = scan.scan(window, clock());
    benchmark::DoNotOptimize(info);
    double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
    if (!info || scan.bytesRead != expectedBytes) state.SkipWithError(mismatch);
  }
  return best;
}

void ColdScan(benchmark::State& state) {
  ScratchDir dir;
  const auto root = dir.path() / "projects";
  const auto files = generateTree(root, coldShape(), clock().nowMs());
  const auto all = paths(files);
  const std::uint64_t bytes = totalBytes(files);

  // The same reads and line splitting with only the checks that decide whether a line counts
  // (UTF-8, then JSON), and with the UTF-8 check alone: what the counting rules cost before any
  // counting. simdjson's DOM parser and its first stage alone, for comparison with a general
  // parser.
  // Each round times every one of them and then the scan, and each keeps its fastest round:
  // on a shared machine a slow spell then costs all of them alike.
  double baseline = 1e300, check = 1e300, validation = 1e300, index = 1e300, utf8 = 1e300, best = 1e300;
  for (auto _ : state) {
    baseline = std::min(baseline, fastest(1, [&] { benchmark::DoNotOptimize(readAndFindLines(all)); }));
    check = std::min(check, fastest(1, [&] { benchmark::DoNotOptimize(readAndCheckLines(all)); }));
    validation = std::min(validation, fastest(1, [&] { benchmark::DoNotOptimize(readAndParseLines(all)); }));
    index = std::min(index, fastest(1, [&] { benchmark::DoNotOptimize(readAndIndexLines(all)); }));
    utf8 = std::min(utf8, fastest(1, [&] { benchmark::DoNotOptimize(readAndValidateUTF8(all)); }));
    auto start = std::chrono::steady_clock::now();
    TranscriptScan scan(root);
    auto info = scan.scan(window, clock());
    benchmark::DoNotOptimize(info);
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
    if (!info || scan.bytesRead != bytes) state.SkipWithError("the scan did not read the whole tree");
  }
  const double ratio = baseline / best;
  state.counters["MB/s"] = static_cast<double>(bytes) / static_cast<double>(MB) / best;
  state.counters["baseline_MB/s"] = static_cast<double>(bytes) / static_cast<double>(MB) / baseline;
  state.counters["check_MB/s"] = static_cast<double>(bytes) / static_cast<double>(MB) / check;
  state.counters["ratio"] = ratio;
  const std::string detail = megabytes(bytes) + " in " + std::to_string(files.size()) + " files";
  record({"1 cold scan", "throughput / read+memchr throughput", ratio, 0.30, true, detail});
  record({"1 cold scan", "read+UTF-8 and JSON checks alone / read+memchr", baseline / check, 0, false, detail});
  record({"1 cold scan", "read+UTF-8 check alone / read+memchr", baseline / utf8, 0, false, detail});
  record({"1 cold scan", "read+simdjson DOM parse alone / read+memchr", baseline / validation, 0, false, detail});
  record({"1 cold scan", "read+simdjson first stage alone / read+memchr", baseline / index, 0, false, detail});
  record({"1 cold scan", "throughput / read+checks alone", check / best, 0, false, detail});
}

// 2. Nothing changed since the last scan: one walk plus cache lookups.
void UnchangedTree(benchmark::State& state) {
  ScratchDir dir;
  const auto root = dir.path() / "projects";
  TreeShape shape;
  shape.files = scaled(10'000, 10);
  shape.bytes = scaled(200 * MB);
  shape.todayFiles = shape.files;
  shape.todayBytes = shape.bytes;
  shape.seed = 2;
  const auto files = generateTree(root, shape, clock().nowMs());

  TranscriptScan scan(root);
  if (!scan.scan(window, clock())) state.SkipWithError("the tree is not active");
  const std::uint64_t readBefore = scan.bytesRead;
  const double baseline = fastest(20, [&] { benchmark::DoNotOptimize(statWalk(root)); });
  double best = 1e300;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto info = scan.scan(window, clock());
    benchmark::DoNotOptimize(info);
    double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
  }
  if (scan.bytesRead != readBefore) state.SkipWithError("an unchanged file was read again");
  const double ratio = best / baseline;
  state.counters["scan_ms"] = best * 1e3;
  state.counters["walk_ms"] = baseline * 1e3;
  state.counters["ratio"] = ratio;
  record({"2 unchanged tree", "scan time / stat-walk time", ratio, 1.5, false,
          std::to_string(files.size()) + " transcripts, all of today"});
}

// 3. One line appended to a big transcript: only the new bytes are read.
void AppendOneLine(benchmark::State& state, bool cutLines) {
  std::string pending;
  ScratchDir dir;
  const auto root = dir.path() / "projects";
  const auto folder = root / "-home-dev-code-big";
  std::filesystem::create_directories(folder);
  const auto file = folder / "6f1c2a70-0d3e-4c5b-9a8e-2f4d6b8c0e1a.jsonl";
  const std::int64_t now = clock().nowMs();
  const std::uint64_t size =
      writeTranscript(file, scaled(200 * MB), 3, "/home/dev/code/big", dayStartMs(now), now - 1000);

  TranscriptScan scan(root);
  if (!scan.scan(window, clock())) state.SkipWithError("the transcript is not active");
  const double baseline = fastest(3, [&] { benchmark::DoNotOptimize(readAndFindLines({file})); });

  TranscriptWriter writer(33, "/home/dev/code/big");
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  std::string line;
  double best = 1e300;
  std::uint64_t appended = 0;
  const std::uint64_t readBefore = scan.bytesRead;
  for (auto _ : state) {
    line.clear();
    writer.assistantLine(line, clock().nowMs());
    // Caught in the middle of a write: the scan sees half a line, the rest comes next time.
    std::size_t part = cutLines ? line.size() / 2 : 0;
    if (::write(fd, pending.data(), pending.size()) != static_cast<ssize_t>(pending.size()) ||
        ::write(fd, line.data(), line.size() - part) != static_cast<ssize_t>(line.size() - part)) {
      state.SkipWithError("append");
    }
    appended += pending.size() + line.size() - part;
    pending = line.substr(line.size() - part);
    auto start = std::chrono::steady_clock::now();
    auto info = scan.scan(window, clock());
    benchmark::DoNotOptimize(info);
    double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
  }
  ::close(fd);
  // A cut line is read again, whole, by the next rescan.
  if (scan.bytesRead - readBefore > (cutLines ? 2 : 1) * appended) {
    state.SkipWithError("the rescan read more than the new lines");
  }
  const double ratio = best / baseline;
  state.counters["rescan_ms"] = best * 1e3;
  state.counters["full_read_ms"] = baseline * 1e3;
  state.counters["ratio"] = ratio;
  if (cutLines) {
    record({"3 half a line appended", "rescan time / full read of the file", ratio, 0, false,
            "transcript of " + megabytes(size)});
  } else {
    record({"3 one appended line", "rescan time / full read of the file", ratio, 0.01, false,
            "transcript of " + megabytes(size)});
  }
}

// 4. At launch: a long history, a little of it written today.
void HistoryAtLaunch(benchmark::State& state) {
  ScratchDir dir;
  const auto root = dir.path() / "projects";
  TreeShape shape;
  shape.files = scaled(20'000, 20);
  shape.bytes = scaled(5120 * MB);
  shape.todayFiles = scaled(40, 2);
  shape.todayBytes = scaled(20 * MB);
  shape.seed = 4;
  const auto files = generateTree(root, shape, clock().nowMs());
  const auto today = paths(files, true);
  const std::uint64_t todayBytes = totalBytes(files, true);

  const double baseline = fastest(3, [&] { benchmark::DoNotOptimize(readAndFindLines(today)); });
  // The least any scan has to do: find the files (a bare stat walk) and read today's.
  const double walk = fastest(3, [&] { benchmark::DoNotOptimize(statWalk(root)); });
  // Summarising today's files alone, with the files known in advance.
  std::vector<Candidate> todayCandidates;
  const std::int64_t dayStart = dayStartMs(clock().nowMs());
  for (auto& candidate : findTranscripts(root.string())) {
    if (candidate.mtime >= WallTime{} + std::chrono::milliseconds(dayStart)) todayCandidates.push_back(candidate);
  }
  const double parseOnly = fastest(3, [&] {
    TranscriptScan scan(root);
    for (const auto& candidate : todayCandidates) benchmark::DoNotOptimize(scan.aggregate(candidate, dayStart));
  });
  const double best = timeFirstScans(state, root, todayBytes, "the scan read other than today's files");
  const double ratio = best / baseline;
  const double ratioWalk = best / (walk + baseline);
  state.counters["scan_ms"] = best * 1e3;
  state.counters["read_today_ms"] = baseline * 1e3;
  state.counters["walk_ms"] = walk * 1e3;
  state.counters["parse_today_ms"] = parseOnly * 1e3;
  state.counters["ratio"] = ratio;
  state.counters["ratio_vs_walk_and_read"] = ratioWalk;
  state.counters["ratio_vs_walk_and_parse"] = best / (walk + parseOnly);
  const std::string detail = megabytes(totalBytes(files)) + " in " + std::to_string(files.size()) + " files, " +
                             megabytes(todayBytes) + " of today";
  record({"4 history at launch", "first scan / read+memchr of today's bytes", ratio, 2.0, false, detail});
  record({"4 history at launch", "first scan / (stat walk + that read)", ratioWalk, 2.0, false, detail});
  // Which files hold today's entries is known only from their modification dates: the walk
  // alone bounds the ratio above from below.
  record({"4 history at launch", "stat walk alone / read+memchr of today's bytes", walk / baseline, 0, false, detail});
  record({"4 history at launch", "first scan / (stat walk + summarising today's files)", best / (walk + parseOnly), 0,
          false, detail});
}

// A transcript of lines just under the longest the scan reads, each a tool result of
// structured data: a general parser's document of such a line is many times its size.
std::uint64_t writeDenseTranscript(const std::filesystem::path& path, std::int64_t nowMs) {
  std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char iso[32];
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  std::string line = std::string(R"({"type":"user","cwd":"/home/dev/code/dense","timestamp":")") + iso +
                     R"(","toolUseResult":{"values":[)";
  while (line.size() < TranscriptReader::maxLineBytes - 64) line += "1,";
  line += "1]}}\n";
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 4; ++i) out << line;
  return 4 * line.size();
}

// 5. Peak memory of a cold scan above the idle process, in a process of its own so that the
// trees generated before and the heap they left behind do not count.
enum class MemoryCase { coldScan, oneBigTranscript, denseLines };

void PeakMemory(benchmark::State& state, MemoryCase which) {
  ScratchDir dir;
  const auto root = dir.path() / "projects";
  std::uint64_t bytes = 0;
  const std::int64_t now = clock().nowMs();
  const char* name = "5 memory, cold scan";
  if (which == MemoryCase::oneBigTranscript) {
    const auto folder = root / "-home-dev-code-huge";
    std::filesystem::create_directories(folder);
    bytes = writeTranscript(folder / "huge.jsonl", scaled(2048 * MB), 5, "/home/dev/code/huge", dayStartMs(now),
                            now - 1000);
    name = "5 memory, one big transcript";
  } else if (which == MemoryCase::denseLines) {
    const auto folder = root / "-home-dev-code-dense";
    std::filesystem::create_directories(folder);
    bytes = writeDenseTranscript(folder / "dense.jsonl", now);
    name = "5 memory, 8 MB lines of data";
  } else {
    bytes = totalBytes(generateTree(root, coldShape(), now));
  }
  std::uint64_t above = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    above = scanPeakAboveIdle(root);
    if (above == 0) state.SkipWithError("the measuring process failed");
    state.SetIterationTime(secondsSince(start));
  }
  const double aboveMB = static_cast<double>(above) / static_cast<double>(MB);
  state.counters["peak_above_idle_MB"] = aboveMB;
  state.counters["ratio"] = aboveMB / 64.0;
  record({name, "peak RSS above idle, MB", aboveMB, 64, false, megabytes(bytes)});
}

BENCHMARK(ColdScan)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(UnchangedTree)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AppendOneLine, WholeLines, false)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AppendOneLine, CutLines, true)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HistoryAtLaunch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PeakMemory, ColdScan, MemoryCase::coldScan)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PeakMemory, OneBigTranscript, MemoryCase::oneBigTranscript)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PeakMemory, DenseLines, MemoryCase::denseLines)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumivane::bench

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == lumivane::bench::scanPeakFlag) {
    return lumivane::bench::runScanPeak(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::cerr << "lumivane_bench: " << e.what() << '\n';
    return 1;
  }
  benchmark::Shutdown();
  // Missed targets are reported, not failed: the figures depend on the machine.
  lumivane::bench::printSummary();
  return 0;
}
