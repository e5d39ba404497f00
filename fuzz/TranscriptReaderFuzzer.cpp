// A transcript of any bytes, written in pieces as Claude Code appends to it: after every piece
// the summary continued from the previous read must equal a read of the whole file from its
// start, and both must equal the line handler run on each line on its own; and what the next
// read checks the file against must be the file's bytes. A file that holds bytes that are not
// UTF-8 anywhere counts for nothing, unless they are a character still being written at the end
// of its unterminated last line.
//
// Input: one control byte (low two bits: the day start; next three: how many cuts), then two
// bytes per cut (where the file is cut, modulo its length), then the file's content.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "session/TranscriptReader.h"
#include "session/TranscriptScan.h"
#include "support/UniqueFd.h"

namespace {

using lumivane::DayAggregate;
using lumivane::TranscriptReader;

// 2025-06-01 00:00 and 12:00 UTC (the seeds' day), the epoch, and a day start that lets every
// timestamp count.
constexpr std::int64_t kDayStarts[] = {1748736000000, 1748779200000, 0, std::numeric_limits<std::int64_t>::min()};

std::filesystem::path directory;
std::filesystem::path transcript;
std::unique_ptr<lumivane::TranscriptScan> incremental;
std::unique_ptr<lumivane::TranscriptScan> plain;
std::unique_ptr<TranscriptReader> lineReader;

void removeDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

void append(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The documented line rule applied directly: lines end at LF or CR; an unterminated last line
// counts without being committed.
DayAggregate lineByLine(std::string_view text, std::int64_t dayStartMs) {
  TranscriptReader::Progress progress;
  progress.dayStartMs = dayStartMs;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lineReader->handleLine(progress, text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size() && !lumivane::fuzz::isCutInsideCharacter(text.substr(start))) {
    TranscriptReader::Progress tail = progress;
    lineReader->handleLine(tail, text.substr(start));
    progress = std::move(tail);
  }
  lumivane::finishAggregate(progress.counted);
  return progress.counted;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::string dir = (std::filesystem::temp_directory_path() / "lumivane-fuzz-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  directory = dir;
  transcript = directory / "session.jsonl";
  std::atexit(removeDirectory);
  incremental = std::make_unique<lumivane::TranscriptScan>(directory, true);
  plain = std::make_unique<lumivane::TranscriptScan>(directory, false);
  lineReader = std::make_unique<TranscriptReader>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  unsigned control = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  input.remove_prefix(input.empty() ? 0 : 1);
  const std::int64_t dayStartMs = kDayStarts[control & 3U];
  std::vector<std::size_t> cuts;
  for (unsigned i = 0; i < ((control >> 2U) & 7U) && input.size() >= 2; ++i) {
    cuts.push_back(static_cast<unsigned char>(input[0]) | (std::size_t{static_cast<unsigned char>(input[1])} << 8U));
    input.remove_prefix(2);
  }
  const std::string_view content = input;
  for (auto& cut : cuts) cut %= content.size() + 1;
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(content.size());

  incremental->aggregateCache.clear();
  lumivane::UniqueFd out(::open(transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) std::abort();
  std::size_t written = 0;
  DayAggregate last;
  for (std::size_t cut : cuts) {
    append(out.get(), content.substr(written, cut - written));
    written = cut;
    auto candidates = lumivane::findTranscripts(directory.string());
    if (candidates.size() != 1) std::abort();
    last = incremental->aggregate(candidates[0], dayStartMs);
    // What a later read checks the file against must be the file's own bytes before the offset.
    const auto& progress = incremental->aggregateCache.at(candidates[0].path).progress;
    const std::string_view file = content.substr(0, cut);
    const auto offset = static_cast<std::size_t>(progress.offset);
    const std::size_t print = std::min(TranscriptReader::printBytes, offset);
    if (offset > file.size() || progress.head != file.substr(0, print) ||
        progress.tail != file.substr(offset - print, print))
      std::abort();
    plain->aggregateCache.clear();
    if (plain->aggregate(candidates[0], dayStartMs) != last) std::abort();
    if (lineByLine(content.substr(0, cut), dayStartMs) != last) std::abort();
  }
  // Invalid UTF-8 anywhere empties the file, except a character that is still being written.
  const std::size_t lastLine = content.find_last_of("\r\n") + 1;  // npos + 1 == 0
  std::string_view settled = content;
  if (lumivane::fuzz::isCutInsideCharacter(content.substr(lastLine))) {
    settled.remove_suffix(lumivane::fuzz::cutCharacterBytes(content));
  }
  if (!lumivane::fuzz::isValidUtf8(settled) && last != DayAggregate{}) std::abort();
  return 0;
}
