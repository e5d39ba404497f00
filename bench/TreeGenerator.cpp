/*
 * Writes synthetic transcript trees for the benchmarks. generateTree splits the byte budgets over
 * the files, picks a project folder and a time span for each, and calls writeTranscript, which
 * lets a TranscriptWriter append exchanges until the file is big enough and then sets its
 * modification time. The writer chains entries through lastUuid_, so the order in which lines are
 * produced is part of the data. Text content is cut from one shared pool of words that are already
 * valid inside JSON strings, so nothing is escaped on the way out. Sizes, ids and texts come from
 * seeded generators.
 */
#include "TreeGenerator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <sys/stat.h>

#include "session/Timestamps.h"

namespace lumivane::bench {
namespace {

constexpr std::int64_t dayMs = 86'400'000;

// Words of prose, code and shell output, with the JSON escapes and UTF-8 that real
// transcripts are full of; each escape is a word of its own so that any run of whole words
// is valid JSON string content.
constexpr const char* words[] = {"the",
                                 "file",
                                 "function",
                                 "return",
                                 "const",
                                 "auto",
                                 "src/session/TranscriptScan.cpp",
                                 "error:",
                                 "warning:",
                                 "test",
                                 "passed",
                                 "failed",
                                 "build",
                                 "cmake",
                                 "--build",
                                 "make",
                                 "-j2",
                                 "std::vector<std::string>",
                                 "int",
                                 "void",
                                 "if",
                                 "else",
                                 "for",
                                 "while",
                                 "{",
                                 "}",
                                 "(x)",
                                 "=>",
                                 "npm",
                                 "install",
                                 "git",
                                 "diff",
                                 "commit",
                                 "HEAD",
                                 "main",
                                 "I'll",
                                 "check",
                                 "the",
                                 "tests",
                                 "now.",
                                 "Let",
                                 "me",
                                 "look",
                                 "at",
                                 "this.",
                                 "This",
                                 "fixes",
                                 "bug",
                                 "in",
                                 "parser",
                                 "line",
                                 "42:",
                                 "17",
                                 "0x7ffd",
                                 "OK",
                                 "done",
                                 "README.md",
                                 "package.json",
                                 "import",
                                 "from",
                                 "export",
                                 "class",
                                 "struct",
                                 "public:",
                                 "private:",
                                 "#include",
                                 "<vector>",
                                 "\\n",
                                 "\\n",
                                 "\\n",
                                 "\\t",
                                 "\\\"",
                                 "\\\\",
                                 "caf\xC3\xA9",
                                 "\xE2\x86\x92",
                                 "\xE2\x9C\x93",
                                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                 "na\xC3\xAFve",
                                 "\xF0\x9F\x9A\x80",
                                 "total",
                                 "drwxr-xr-x",
                                 "-rw-r--r--",
                                 "1",
                                 "user",
                                 "staff",
                                 "4096",
                                 "Dec",
                                 "18",
                                 "12:04",
                                 "    at",
                                 "Object.<anonymous>",
                                 "node_modules/jest/build/index.js:17:5",
                                 "Ran",
                                 "128",
                                 "tests",
                                 "in",
                                 "3.2s"};

// Whole words, separated by spaces, from which the texts are cut.
struct Pool {
  std::string bytes;
  // Offset in `bytes` of each word's first byte. 32 bits are enough because the pool stops growing
  // just past 4 MiB.
  std::vector<std::uint32_t> starts;
  Pool() {
    // A fixed seed, separate from the writers' seeds, gives the same pool in each run.
    std::mt19937_64 rng(20261218);
    constexpr std::size_t count = sizeof words / sizeof *words;
    while (bytes.size() < (std::size_t{4} << 20)) {
      starts.push_back(static_cast<std::uint32_t>(bytes.size()));
      bytes += words[rng() % count];
      bytes += ' ';
    }
  }
};

const Pool& pool() {
  // Built on first use and then shared, so a tree of thousands of files pays for the pool once.
  static const Pool instance;
  return instance;
}

// Appends a UTC time with milliseconds: 1500 becomes 1970-01-01T00:00:01.500Z. `ms` must not be
// negative, or the remainder would put a minus sign into the fraction.
void appendIso(std::string& out, std::int64_t ms) {
  std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char text[40];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  out.append(text, static_cast<std::size_t>(n));
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure too, since retrying it could loop forever; a
    // short write just moves `done` on.
    if (n <= 0) throw std::runtime_error("writing a transcript failed");
    done += static_cast<std::size_t>(n);
  }
}

// The repeated entry makes the first model twice as likely as the second.
constexpr const char* models[] = {"claude-opus-4-1-20250805", "claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805"};
constexpr const char* tools[] = {"Bash", "Read", "Edit", "Grep", "Write"};

}  // namespace

TranscriptWriter::TranscriptWriter(std::uint64_t seed, std::string cwd) : rng_(seed), cwd_(std::move(cwd)) {
  sessionId_ = uuid();
  // Chosen once, so all assistant lines of one writer name the same model.
  model_ = models[below(3)];
}

std::string TranscriptWriter::id(const char* prefix, int length) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = prefix;
  // 62 is the number of letters and digits, which leaves out the array's terminating zero.
  // id("msg_01", 22) gives 28 characters.
  for (int i = 0; i < length; ++i) out += alphabet[below(62)];
  return out;
}

std::string TranscriptWriter::uuid() {
  static constexpr char hex[] = "0123456789abcdef";
  // Starting from 36 dashes, the loop fills all but four places, which leaves the 8-4-4-4-12
  // grouping.
  std::string out(36, '-');
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) out[i] = hex[below(16)];
  }
  return out;
}

// Returns a run of whole words of at least `minBytes`. It may pass `maxBytes` by the rest of a
// word, and `maxBytes` must stay well below the pool's size.
std::string TranscriptWriter::text(std::size_t minBytes, std::size_t maxBytes) {
  const Pool& p = pool();
  // Skewed towards short texts, as most outputs are.
  double u = static_cast<double>(below(1'000'000)) / 1e6;
  // Cubing u pulls the length down: for text(100, 24'000), u = 0.5 adds an eighth of 23'900 and
  // gives 3087 bytes.
  auto length = minBytes + static_cast<std::size_t>(static_cast<double>(maxBytes - minBytes) * u * u * u);
  // A start below this limit leaves at least 256 bytes after the longest possible text, more than
  // any word needs, so the search for the closing space succeeds.
  std::size_t limit = p.bytes.size() - maxBytes - 256;
  std::size_t first = below(p.starts.size());
  while (p.starts[first] >= limit) first = below(p.starts.size());
  std::size_t begin = p.starts[first];
  // Starting at a word and ending at a space keeps escapes such as \n and multi-byte characters in
  // one piece; a cut inside one would make the line invalid.
  std::size_t end = p.bytes.find(' ', begin + length);
  return p.bytes.substr(begin, end - begin);
}

// Leaves the JSON object open: the caller adds its own keys, beginning with a comma, and the
// closing brace.
void TranscriptWriter::envelope(std::string& out, const char* type, std::int64_t timeMs, const std::string& parent) {
  // The keys Claude Code puts in front of every entry, then the caller's, then the tail.
  out += R"({"parentUuid":)";
  // `parent` is usually a reference to lastUuid_ itself, so it has to be written out before
  // lastUuid_ gets its new value further down.
  out += parent.empty() ? "null" : "\"" + parent + "\"";
  out += R"(,"isSidechain":false,"userType":"external","cwd":")";
  // Inserted without escaping, so the directory must not contain quotes, backslashes or control
  // characters.
  out += cwd_;
  out += R"(","sessionId":")";
  out += sessionId_;
  out += R"(","version":"1.0.98","gitBranch":"main","type":")";
  out += type;
  out += R"(","timestamp":")";
  appendIso(out, timeMs);
  out += R"(","uuid":")";
  lastUuid_ = uuid();
  out += lastUuid_;
  out += '"';
}

void TranscriptWriter::assistantLine(std::string& out, std::int64_t timeMs) {
  envelope(out, "assistant", timeMs, lastUuid_);
  out +=
      R"(,"requestId":")" + id("req_011C", 18) + R"(","message":{"id":")" + id("msg_01", 22) +
      R"(","type":"message","role":"assistant","model":")" + model_ + R"(","content":[{"type":"text","text":")" +
      text(20, 400) +
      R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":6,"cache_creation_input_tokens":812,"cache_read_input_tokens":24310,"output_tokens":143,"service_tier":"standard"}}})";
  // The one raw line break of the entry; those inside the text are the two-character escape.
  out += '\n';
}

// Appends one user prompt, one to three rounds of assistant lines and the results of the tools
// they call. `timeMs` is read and moved on, so consecutive calls continue the same timeline.
void TranscriptWriter::exchange(std::string& out, std::int64_t& timeMs, std::int64_t stepMs, std::int64_t limitMs) {
  auto tick = [&] {
    // Moves on by 1 to `stepMs` milliseconds but stops at `limitMs`: from 1000 with a step of 50
    // the next time is 1001 to 1050, or 1020 at most if that is the limit. Once the limit is
    // reached, later entries share it.
    timeMs = std::min(limitMs, timeMs + 1 + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(stepMs))));
  };

  envelope(out, "user", timeMs, lastUuid_);
  out += R"(,"message":{"role":"user","content":")" + text(20, 800) + "\"}}\n";
  // About one exchange in twenty adds a snapshot line. It is written without envelope, so it
  // leaves lastUuid_ alone and the next entry still hangs on the user's prompt, and its timestamp
  // sits inside the snapshot object instead of at the top level.
  if (below(20) == 0) {
    out += R"({"type":"file-history-snapshot","messageId":")" + lastUuid_ + R"(","snapshot":{"messageId":")" +
           lastUuid_ + R"(","trackedFileBackups":{"src/main.cpp":{"backupFileName":")" + id("", 16) +
           R"(@v2","version":2,"backupTime":")";
    appendIso(out, timeMs);
    out += R"("}},"timestamp":")";
    appendIso(out, timeMs);
    out += "\"},\"isSnapshotUpdate\":false}\n";
  }

  for (auto rounds = 1 + below(3); rounds > 0; --rounds) {
    tick();
    // Both ids are drawn once per round, outside the block loop, so that all lines of a response
    // carry the same pair.
    const std::string messageId = id("msg_01", 22);
    const std::string requestId = id("req_011C", 18);
    const std::string input = std::to_string(1 + below(20));
    const std::string cacheCreation = std::to_string(below(20'000));
    const std::string cacheRead = std::to_string(below(150'000));
    std::uint64_t output = 1 + below(40);
    // Collects the calls made in this round; each gets its result line after the last block, and a
    // round without calls has none.
    std::vector<std::string> toolIds;
    // One line per content block, each repeating the response's usage (output grows).
    for (auto blocks = 1 + below(4); blocks > 0; --blocks) {
      envelope(out, "assistant", timeMs, lastUuid_);
      out += R"(,"requestId":")" + requestId + R"(","message":{"id":")" + messageId +
             R"(","type":"message","role":"assistant","model":")" + model_ + R"(","content":[)";
      switch (below(3)) {
        case 0:
          out += R"({"type":"thinking","thinking":")" + text(40, 1500) + R"(","signature":")" + id("", 180) + "\"}";
          break;
        case 1: out += R"({"type":"text","text":")" + text(10, 1200) + "\"}"; break;
        default: {
          toolIds.push_back(id("toolu_01", 22));
          out += R"({"type":"tool_use","id":")" + toolIds.back() + R"(","name":")" + tools[below(5)] +
                 R"(","input":{"command":")" + text(10, 200) + R"(","description":")" + text(5, 60) + "\"}}";
        }
      }
      // The total runs on from line to line: starting at 10, draws of 100 and 50 write 110 and
      // then 160. The last line holds the response's final count, and adding the lines up would
      // count tokens twice.
      output += below(300);
      out += R"(],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)" + input +
             R"(,"cache_creation_input_tokens":)" + cacheCreation + R"(,"cache_read_input_tokens":)" + cacheRead +
             R"(,"output_tokens":)" + std::to_string(output) + R"(,"service_tier":"standard"}}})";
      out += '\n';
    }
    for (const auto& toolId : toolIds) {
      // Results come later than the response that asked for them, while the lines of one response
      // share a single time.
      tick();
      // The tool's output appears twice: in the message and in toolUseResult.
      const std::string result = text(100, 24'000);
      envelope(out, "user", timeMs, lastUuid_);
      out += R"(,"message":{"role":"user","content":[{"tool_use_id":")" + toolId +
             R"(","type":"tool_result","content":")" + result + R"(","is_error":false}]},"toolUseResult":{"stdout":")" +
             result + R"(","stderr":"","interrupted":false,"isImage":false}})";
      out += '\n';
    }
  }
  // About one exchange in fifty ends with a summary line, which has no timestamp and does not
  // become the parent of what follows.
  if (below(50) == 0) {
    out += R"({"type":"summary","summary":")" + text(10, 80) + R"(","leafUuid":")" + lastUuid_ + "\"}\n";
  }
  tick();
}

void setMtime(const std::filesystem::path& path, std::int64_t ms) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ms / 1000);
  // The milliseconds left over become nanoseconds: 1500 ms is 1 s and 500'000'000 ns.
  times[0].tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot date " + path.string());
}

// Returns the bytes actually written, which is usually more than `bytes`, because the last
// exchange is not cut short.
std::uint64_t writeTranscript(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed,
                              const std::string& cwd, std::int64_t fromMs, std::int64_t toMs) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  TranscriptWriter writer(seed, cwd);
  // About 3.5 KB per exchange line on average; spread the entries over the time span.
  const auto exchanges = std::max<std::uint64_t>(1, bytes / 9000);
  const auto stepMs = std::max<std::int64_t>(1, (toMs - fromMs) / static_cast<std::int64_t>(exchanges * 4));
  std::int64_t timeMs = fromMs;
  std::string buffer;
  std::uint64_t written = 0;
  // The unwritten buffer counts as well, or the file would overshoot by up to a whole flush.
  while (written + buffer.size() < bytes) {
    writer.exchange(buffer, timeMs, stepMs, toMs);
    // Flushing at 4 MiB keeps memory flat even for a transcript of gigabytes.
    if (buffer.size() >= (std::size_t{4} << 20)) {
      writeAll(fd, buffer);
      written += buffer.size();
      buffer.clear();
    }
  }
  writeAll(fd, buffer);
  written += buffer.size();
  ::close(fd);
  // Must come after the last write, which would set the modification time to the present again.
  setMtime(path, toMs);
  return written;
}

std::vector<GeneratedFile> generateTree(const std::filesystem::path& root, const TreeShape& shape, std::int64_t nowMs) {
  std::mt19937_64 rng(shape.seed);
  // Returns 0 for an empty range instead of dividing by zero.
  auto below = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  // One folder for about 15 files, between 1 and 200: 2000 files give 133 folders, while 10'000
  // would give 666 and are held to 200.
  const std::size_t projects = std::clamp<std::size_t>(shape.files / 15, 1, 200);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < projects; ++i) names.push_back("app" + std::to_string(i));

  // Sizes: log-normal weights, scaled to the byte budgets of today's and the older files.
  std::lognormal_distribution<double> spread(0.0, 1.0);
  std::vector<double> weights(shape.files);
  for (auto& w : weights) w = spread(rng);
  const std::size_t todayFiles = std::min(shape.todayFiles, shape.files);
  double todayWeight = 0, oldWeight = 0;
  // The first `todayFiles` indices form today's group and the rest the older one; the loop below
  // divides them the same way. Separate sums let each group use up its own budget.
  for (std::size_t i = 0; i < shape.files; ++i) (i < todayFiles ? todayWeight : oldWeight) += weights[i];
  // Guards the unsigned subtraction when today's budget is as large as the whole.
  const std::uint64_t oldBytes = shape.bytes > shape.todayBytes ? shape.bytes - shape.todayBytes : 0;

  const std::int64_t todayStart = dayStartMs(nowMs);
  std::vector<GeneratedFile> files;
  for (std::size_t i = 0; i < shape.files; ++i) {
    const bool today = i < todayFiles;
    // Weights of 1 and 3 share a budget of 400'000 bytes as 100'000 and 300'000. The divisor
    // includes this file's own weight.
    const double share = weights[i] / (today ? todayWeight : oldWeight);
    const auto size = std::max<std::uint64_t>(
        4096, static_cast<std::uint64_t>(share * static_cast<double>(today ? shape.todayBytes : oldBytes)));
    const std::string& name = names[below(projects)];
    const auto dir = root / ("-home-dev-code-" + name);
    std::filesystem::create_directories(dir);

    std::int64_t from = 0, to = 0;
    if (today) {
      // The first of today's files is the newest, written until a second ago.
      const std::int64_t span = std::max<std::int64_t>(1, nowMs - 1000 - todayStart);
      // The other files of today end in the middle half of the day so far: with a span of
      // 40'000'000 ms, between 10'000'000 and 30'000'000 ms after the day's start.
      to = i == 0 ? nowMs - 1000 : todayStart + span / 4 + static_cast<std::int64_t>(below(span / 2 + 1));
      from = todayStart + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(to - todayStart) / 2 + 1));
    } else {
      // Goes back 1 to 90 days. The entries begin 8 to 12 hours into that day and end less than 8
      // hours later, so the span stays under 20 hours and does not reach into the next day.
      const std::int64_t dayStart = dayStartMs(nowMs - static_cast<std::int64_t>(1 + below(90)) * dayMs);
      from = dayStart + 8 * 3'600'000 + static_cast<std::int64_t>(below(4 * 3'600'000));
      to = from + static_cast<std::int64_t>(below(8 * 3'600'000));
    }
    GeneratedFile file;
    // File names are session ids.
    static constexpr char hex[] = "0123456789abcdef";
    std::string id(36, '-');
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k != 8 && k != 13 && k != 18 && k != 23) id[k] = hex[below(16)];
    }
    file.path = dir / (id + ".jsonl");
    // The size on record is what was written, not what was asked for, because benchmarks compare
    // it with the bytes the scan reads. Drawing a seed per file gives the files different
    // contents.
    file.size = writeTranscript(file.path, size, rng(), "/home/dev/code/" + name, from, to);
    file.today = today;
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace lumivane::bench
