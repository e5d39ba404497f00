/*
 * Gives the benchmarks their common ground: baseline readers to compare the scan with, a scratch
 * directory, memory figures and the result table. The four line-checking baselines run through
 * forEachLine, which reads and splits, and differ in the check they pass to it. Peak memory takes
 * two processes: scanPeakAboveIdle starts this program again, the child ends up in runScanPeak,
 * and the number comes back as text over a pipe. Results gather through record in one process-wide
 * list until printSummary prints them. Static buffers and parsers are reused between calls without
 * locking, so the readers must run one at a time.
 */
#include "BenchSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/wait.h>

#include "session/TranscriptLine.h"
#include "session/TranscriptReader.h"
#include "session/TranscriptScan.h"
#include "support/Clock.h"

namespace lumivane::bench {
namespace {

std::vector<Outcome>& outcomes() {
  static std::vector<Outcome> all;
  return all;
}

std::uint64_t statusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(key);
  while (std::getline(in, line)) {
    // The key includes its colon, so stoull starts at the blanks before the number, skips them and
    // stops at " kB"; 1234 kB comes back as 1263616 bytes.
    if (line.compare(0, length, key) == 0) return std::stoull(line.substr(length)) * 1024;  // "...: 1234 kB"
  }
  return 0;
}

// Takes ownership of `dirFd`: closedir closes it together with the stream, and the failure path
// closes it by hand. One descriptor per directory level stays open during the recursion.
void walk(int dirFd, std::uint64_t& count) {
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat st {};
    // Symbolic links are counted as themselves and not followed, so a link back to a parent cannot
    // make the walk endless.
    if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++count;
    if (S_ISDIR(st.st_mode)) {
      int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) walk(child, count);
    }
  }
  ::closedir(dir);
}

}  // namespace

double scale() {
  const char* text = std::getenv("LUMIVANE_BENCH_SCALE");
  if (!text || !*text) return 1.0;
  if (std::string_view(text) == "quick") return 0.02;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  // `!(value > 0)` rejects NaN as well as zero and negative numbers, and the test of `*end`
  // rejects trailing text such as "0.5x".
  if (end == text || *end != '\0' || !(value > 0) || value > 10) {
    throw std::invalid_argument("LUMIVANE_BENCH_SCALE must be \"quick\" or a number in (0, 10]");
  }
  return value;
}

std::uint64_t scaled(std::uint64_t n, std::uint64_t minimum) {
  // The product is cut to a whole number before the minimum applies: at scale 0.02, scaled(2000,
  // 4) is 40, while scaled(40, 2) goes from 0.8 to 0 and is raised to 2.
  return std::max(minimum, static_cast<std::uint64_t>(static_cast<double>(n) * scale()));
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("LUMIVANE_BENCH_DIR");
  if (!base || !*base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  std::string pattern = std::string(base) + "/lumivane-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a directory in " + std::string(base));
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a file that cannot be removed from throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::uint64_t readAndFindLines(const std::vector<std::filesystem::path>& files) {
  // Static, so that repeated timings do not pay for allocating and clearing the buffer again.
  static std::vector<char> buffer(std::size_t{1} << 20);
  std::uint64_t lines = 0;
  for (const auto& file : files) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const char* cur = buffer.data();
      const char* end = cur + n;
      while (const void* hit = std::memchr(cur, '\n', static_cast<std::size_t>(end - cur))) {
        ++lines;
        cur = static_cast<const char*>(hit) + 1;
      }
    }
    ::close(fd);
  }
  return lines;
}

namespace {

// Every line of the files, read in the scan's chunks and split at LF and CR, handed to
// `handle` with SIMDJSON_PADDING readable bytes after it (more than either parser needs).
// Returns how many it accepted.
template <class Handle>
std::uint64_t forEachLine(const std::vector<std::filesystem::path>& files, Handle handle) {
  constexpr std::size_t chunk = TranscriptReader::chunkBytes;
  // The extra bytes keep the padding readable even for a line that ends at the very end of a full
  // chunk.
  static std::vector<char> buffer(chunk + simdjson::SIMDJSON_PADDING);
  static std::string carried;
  std::uint64_t accepted = 0;
  for (const auto& file : files) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Drops what the previous file left after its last line break: an unterminated last line is
    // not handed to `handle`, and must not run into the next file's first line.
    carried.clear();
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const char* cur = buffer.data();
      const char* end = cur + n;
      while (cur < end) {
        const char* stop = static_cast<const char*>(std::memchr(cur, '\n', static_cast<std::size_t>(end - cur)));
        const char* lineEnd = stop ? stop : end;
        // The CR is looked for only up to the LF. A CRLF ends two lines, the second one empty:
        // "a\r\nb\n" gives "a", "" and "b", which is why the parsing handlers test for size 0.
        if (const void* cr = std::memchr(cur, '\r', static_cast<std::size_t>(lineEnd - cur))) {
          lineEnd = static_cast<const char*>(cr);
          stop = lineEnd;
        }
        if (!stop) {
          carried.append(cur, static_cast<std::size_t>(end - cur));
          break;
        }
        if (carried.empty()) {
          accepted += handle(cur, static_cast<std::size_t>(lineEnd - cur)) ? 1 : 0;
        } else {
          carried.append(cur, static_cast<std::size_t>(lineEnd - cur));
          // The size is taken before the padding is added, so the zeros are readable but not part
          // of the line. data() is fetched after the append, which may move the string.
          std::size_t size = carried.size();
          carried.append(simdjson::SIMDJSON_PADDING, '\0');
          accepted += handle(carried.data(), size) ? 1 : 0;
          carried.clear();
        }
        cur = stop + 1;
      }
    }
    ::close(fd);
  }
  return accepted;
}

}  // namespace

std::uint64_t readAndCheckLines(const std::vector<std::filesystem::path>& files) {
  static_assert(simdjson::SIMDJSON_PADDING >= TranscriptLineParser::padding);
  static TranscriptLineParser parser;
  return forEachLine(files, [](const char* data, std::size_t size) {
    TranscriptLineFields fields;
    return size != 0 && simdjson::validate_utf8(data, size) && parser.parse(std::string_view(data, size), fields);
  });
}

std::uint64_t readAndParseLines(const std::vector<std::filesystem::path>& files) {
  static simdjson::dom::parser parser;
  return forEachLine(files, [](const char* data, std::size_t size) {
    simdjson::dom::element root;
    // `false` tells simdjson not to copy the input into a padded buffer of its own, which it may
    // skip because forEachLine guarantees the padding. get returns an error code that is zero on
    // success.
    return size != 0 && !parser.parse(data, size, false).get(root);
  });
}

std::uint64_t readAndIndexLines(const std::vector<std::filesystem::path>& files) {
  // simdjson's first stage only (UTF-8 check, string masks, structural index), through the
  // member it keeps for benchmarking: a lower bound for any parse that checks every byte.
  static simdjson::dom::parser parser;
  return forEachLine(files, [](const char* data, std::size_t size) {
    if (size == 0) return false;
    // Calling stage1 directly bypasses the growth that parse does, so the parser is enlarged here
    // whenever a line is longer than its capacity; a failed allocation rejects the line.
    if (size > parser.capacity() && parser.allocate(size)) return false;
    return parser.implementation->stage1(reinterpret_cast<const std::uint8_t*>(data), size,
                                         simdjson::stage1_mode::regular) == simdjson::SUCCESS;
  });
}

std::uint64_t readAndValidateUTF8(const std::vector<std::filesystem::path>& files) {
  return forEachLine(files, [](const char* data, std::size_t size) { return simdjson::validate_utf8(data, size); });
}

std::uint64_t statWalk(const std::filesystem::path& root) {
  std::uint64_t count = 0;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walk(fd, count);
  return count;
}

std::uint64_t peakRss() { return statusField("VmHWM:"); }
std::uint64_t currentRss() { return statusField("VmRSS:"); }

bool resetPeakRss() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

std::uint64_t scanPeakAboveIdle(const std::filesystem::path& root) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  // With O_CLOEXEC on both pipe ends, the child keeps just the copy dup2 makes as its standard
  // output. The parent closes its own write end, or its read loop would not see the end of the
  // output.
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execl("/proc/self/exe", "lumivane_bench", scanPeakFlag, root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // A failed fork, a signal, a nonzero exit and the 127 of a failed exec all come out as 0.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return std::strtoull(out.c_str(), nullptr, 10);
}

int runScanPeak(const char* root) {
  // The peak so far belongs to starting up; from here on it is the scan's.
  if (!resetPeakRss()) return 1;
  const std::uint64_t idle = currentRss();
  {
    TranscriptScan scan(root);
    if (!scan.scan(1e9, SystemClock::instance())) return 1;
  }
  // The high-water mark outlasts the scan object, so it can be read after the scan has been
  // destroyed.
  const std::uint64_t peak = peakRss();
  std::printf("%llu\n", static_cast<unsigned long long>(peak > idle ? peak - idle : 0));
  return 0;
}

void record(Outcome outcome) { outcomes().push_back(std::move(outcome)); }

bool printSummary() {
  bool allMet = true;
  std::printf("\n%-30s %-54s %10s %10s  %s\n", "benchmark", "measure", "value", "target", "result");
  for (const auto& o : outcomes()) {
    // `met` is still computed for a row without a target, but neither shown nor counted against
    // the result.
    const bool informative = o.target == 0;
    const bool met = o.atLeast ? o.value >= o.target : o.value <= o.target;
    allMet = allMet && (informative || met);
    char target[32] = "-";
    if (!informative) std::snprintf(target, sizeof target, "%s %.3g", o.atLeast ? ">=" : "<=", o.target);
    std::printf("%-30s %-54s %10.4g %10s  %s%s%s\n", o.name.c_str(), o.measure.c_str(), o.value, target,
                informative ? ""
                : met       ? "met"
                            : "MISSED",
                o.detail.empty() ? "" : "  ", o.detail.c_str());
  }
  std::printf("(tree scale %.3g)\n", scale());
  std::fflush(stdout);
  return allMet;
}

}  // namespace lumivane::bench
