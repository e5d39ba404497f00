#include "session/TranscriptReader.h"

#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "session/Timestamps.h"
#include "session/TranscriptLine.h"
#include "support/Text.h"

namespace lumivane {
namespace {

constexpr std::size_t idleLineCapacity = std::size_t{1} << 20;

void addInterval(DayAggregate& summary, ActiveInterval interval) {
  // Entries mostly arrive in time order, so the new interval usually goes at the end. The
  // others wait to be merged in once per read: putting each in its place would move all the
  // later ones, and a file running backwards would cost the square of its length.
  if (summary.intervals.empty() || summary.intervals.back() < interval) {
    summary.intervals.push_back(interval);
    summary.intervalSum += interval.endMs - interval.startMs;
  } else {
    summary.lateIntervals.push_back(interval);
  }
}

void mergeLateIntervals(DayAggregate& a) {
  if (a.lateIntervals.empty()) return;
  auto& late = a.lateIntervals;
  std::sort(late.begin(), late.end());
  late.erase(std::unique(late.begin(), late.end()), late.end());
  const auto sortedEnd = static_cast<std::ptrdiff_t>(a.intervals.size());
  for (const auto& interval : late) {
    if (std::binary_search(a.intervals.begin(), a.intervals.begin() + sortedEnd, interval)) continue;
    a.intervals.push_back(interval);
    a.intervalSum += interval.endMs - interval.startMs;
  }
  std::inplace_merge(a.intervals.begin(), a.intervals.begin() + sortedEnd, a.intervals.end());
  std::vector<ActiveInterval>().swap(late);
}

void invalidate(TranscriptReader::Progress& progress) {
  progress.validUTF8 = false;
  progress.counted = DayAggregate{};
  progress.previousCountedMs.reset();
}

}  // namespace

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

void responseKey(std::string& key, std::string_view messageId, std::string_view requestId) {
  // Length-prefixed, so that no pair of ids can spell another pair.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, messageId.size());
  (void)ec;  // a size_t always fits
  key.assign(digits, end);
  key += ':';
  key += messageId;
  key += requestId;
}

std::int64_t clampToInt64(WideSum sum) {
  if (sum > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (sum < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(sum);
}

void finishAggregate(DayAggregate& a) {
  mergeLateIntervals(a);
  a.tokensToday = clampToInt64(a.unkeyedTokens + a.responseSum);
  a.activeMsToday = clampToInt64(a.intervalSum);
}

TranscriptReader::TranscriptReader() : chunk_(chunkBytes + TranscriptLineParser::padding) {}

void TranscriptReader::Utf8Stream::feed(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size && !bad; ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    if (need > 0) {
      if (b < lo || b > hi) bad = true;
      --need;
      lo = 0x80;
      hi = 0xBF;
    } else if (b >= 0x80) {  // ASCII first: this runs over every byte of a huge line
      if (auto lead = utf8Lead(b)) {
        need = lead->need;
        lo = lead->lo;
        hi = lead->hi;
      } else {
        bad = true;
      }
    }
  }
}

void TranscriptReader::handleLine(Progress& progress, std::string_view line) {
  std::string padded(line);
  padded.append(TranscriptLineParser::padding, '\0');
  countLine(progress, padded.data(), line.size());
}

void TranscriptReader::countLine(Progress& progress, const char* data, std::size_t size) {
  if (!progress.validUTF8) return;
  // One byte that is not UTF-8 voids the file, whether or not its line is JSON.
  if (!simdjson::validate_utf8(data, size)) {
    invalidate(progress);
    return;
  }
  std::string_view trimmed = trimUnicodeWhitespace(std::string_view(data, size));
  // A byte order mark before the object is taken as the text's, not the object's.
  if (trimmed.starts_with("\xEF\xBB\xBF")) trimmed = trimUnicodeWhitespace(trimmed.substr(3));
  if (trimmed.empty()) return;

  TranscriptLineFields line;
  if (!lineParser_.parse(trimmed, line)) return;
  const auto& [cwd, timestamp, requestId, model, messageId, inputTokens, outputTokens] = line;

  DayAggregate& summary = progress.counted;
  if (!summary.cwd && cwd && !cwd->empty()) summary.cwd = std::string(*cwd);
  std::optional<std::int64_t> time;
  if (timestamp) time = epochMs(*timestamp);

  if (model && !model->empty() && *model != "<synthetic>") {
    // Nearly every assistant line repeats the model: keep the text when it is the same.
    if (!summary.model)
      summary.model.emplace(*model);
    else if (*summary.model != *model)
      summary.model->assign(*model);
  }
  if (!time || *time < progress.dayStartMs) return;

  const std::int64_t tokens = saturatingAdd(inputTokens, outputTokens);
  if (messageId && !messageId->empty() && requestId && !requestId->empty()) {
    // The lines of one response (one per content block, and copies in resumed sessions)
    // repeat its usage: it counts once, with its largest total.
    // The key is built in a buffer kept for good: most lines repeat a response already seen.
    responseKey(key_, *messageId, *requestId);
    auto it = summary.responseTokens.find(key_);
    if (it == summary.responseTokens.end()) {
      summary.responseTokens.emplace(key_, tokens);
      summary.responseSum += tokens;
    } else if (tokens > it->second) {
      summary.responseSum += WideSum{tokens} - it->second;
      it->second = tokens;
    }
  } else {
    summary.unkeyedTokens += tokens;
  }

  if (progress.previousCountedMs) {
    std::int64_t previous = *progress.previousCountedMs;
    // The difference of two parsed timestamps cannot overflow: both lie within years 0-9999.
    std::int64_t gap = *time - previous;
    if (gap >= 1 && gap <= maxGapMs) addInterval(summary, {previous, *time});
  }
  progress.previousCountedMs = *time;
  summary.lastTodayMs = *time;
}

void TranscriptReader::appendPiece(const char* data, std::size_t size) {
  if (overlong_) {
    overlongUtf8_.feed(data, size);
  } else if (line_.size() + size > maxLineBytes) {
    overlong_ = true;
    overlongUtf8_ = {};
    overlongUtf8_.feed(line_.data(), line_.size());
    overlongUtf8_.feed(data, size);
    line_.clear();
    line_.shrink_to_fit();
  } else {
    line_.append(data, size);
  }
}

void TranscriptReader::finishCarried(Progress& progress) {
  if (overlong_) {
    if (!overlongUtf8_.valid()) invalidate(progress);
  } else {
    const std::size_t size = line_.size();
    line_.append(TranscriptLineParser::padding, '\0');
    countLine(progress, line_.data(), size);
  }
  overlong_ = false;
  line_.clear();
  if (line_.capacity() > idleLineCapacity) line_.shrink_to_fit();
}

bool TranscriptReader::tailEndsInsideCharacter() const {
  // The writer may be caught between the bytes of one character (a large write reaches the
  // file page by page). The line is then unfinished, not invalid: like any unfinished line it
  // does not count yet, and the file's complete lines still do.
  if (overlong_) return !overlongUtf8_.bad && overlongUtf8_.need > 0;
  if (simdjson::validate_utf8(line_.data(), line_.size())) return false;
  Utf8Stream stream;
  stream.feed(line_.data(), line_.size());
  return !stream.bad && stream.need > 0;
}

bool TranscriptReader::read(int fd, std::uint64_t endOffset, Progress& progress, std::optional<DayAggregate>& withTail,
                            const std::atomic<bool>* cancel) {
  withTail.reset();
  line_.clear();
  overlong_ = false;
  cancelled_ = false;
  // Invalid bytes lie before the offset, and the caller re-reads from the start if they change.
  if (!progress.validUTF8) return true;

  std::uint64_t pos = progress.offset;
  // The last bytes read before `pos`, for the tail of a line that ends early in a chunk.
  std::string before = progress.tail;
  while (pos < endOffset) {
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      cancelled_ = true;
      return false;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, endOffset - pos));
    ssize_t n = ::pread(fd, chunk_.data(), want, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // the file shrank while being read; what was read still counts
    const char* begin = chunk_.data();
    const char* end = begin + n;
    const char* cur = begin;
    if (pos == progress.head.size() && pos < printBytes) {
      progress.head.append(begin, std::min(static_cast<std::size_t>(n), printBytes - progress.head.size()));
    }
    // The next LF is kept across lines: searching the rest of the chunk for it at every line
    // would make a file of CR-ended lines cost the square of the chunk size.
    const char* nextLf = nullptr;
    while (cur < end) {
      if (!nextLf || nextLf < cur) {
        nextLf = static_cast<const char*>(std::memchr(cur, '\n', static_cast<std::size_t>(end - cur)));
        if (!nextLf) nextLf = end;
      }
      const char* stop = nextLf;
      bool terminated = stop != end;
      if (const void* cr = std::memchr(cur, '\r', static_cast<std::size_t>(stop - cur))) {
        stop = static_cast<const char*>(cr);
        terminated = true;
      }
      if (!terminated) {
        appendPiece(cur, static_cast<std::size_t>(stop - cur));
        break;
      }
      if (line_.empty() && !overlong_) {
        // The whole line lies in the chunk, which is padded for the line parser.
        countLine(progress, cur, static_cast<std::size_t>(stop - cur));
      } else {
        appendPiece(cur, static_cast<std::size_t>(stop - cur));
        finishCarried(progress);
      }
      cur = stop + 1;
      progress.offset = pos + static_cast<std::uint64_t>(cur - begin);
      if (!progress.validUTF8) break;
    }
    // Once per chunk, before the next read overwrites it.
    if (progress.offset > pos) {
      const auto inChunk = static_cast<std::size_t>(progress.offset - pos);
      if (inChunk >= printBytes) {
        progress.tail.assign(begin + inChunk - printBytes, printBytes);
      } else {
        const std::size_t carried = std::min(before.size(), printBytes - inChunk);
        progress.tail.assign(before, before.size() - carried, carried);
        progress.tail.append(begin, inChunk);
      }
    }
    if (!progress.validUTF8) break;
    if (static_cast<std::size_t>(n) >= printBytes) {
      before.assign(end - printBytes, printBytes);
    } else {
      before.append(begin, static_cast<std::size_t>(n));
      if (before.size() > printBytes) before.erase(0, before.size() - printBytes);
    }
    pos += static_cast<std::uint64_t>(n);
  }
  // The head may have been taken past the last complete line.
  if (progress.head.size() > progress.offset) progress.head.resize(static_cast<std::size_t>(progress.offset));
  if (!progress.validUTF8) return true;

  if ((!line_.empty() || overlong_) && !tailEndsInsideCharacter()) {
    // An unterminated last line counts for this read only: it may still be being written.
    // Mostly it is cut short, so no JSON at all: it is first tried on a probe holding only
    // what the handler reads, and the whole summary is copied only when the line counts.
    Progress probe;
    probe.dayStartMs = progress.dayStartMs;
    probe.previousCountedMs = progress.previousCountedMs;
    probe.counted.cwd = progress.counted.cwd;
    const Progress seed = probe;
    std::string carried = line_;
    const bool carriedOverlong = overlong_;
    const Utf8Stream carriedUtf8 = overlongUtf8_;
    finishCarried(probe);
    if (!probe.validUTF8) {
      withTail = DayAggregate{};  // the file as it stands holds invalid UTF-8
    } else if (probe.counted != seed.counted || probe.previousCountedMs != seed.previousCountedMs) {
      line_ = std::move(carried);
      overlong_ = carriedOverlong;
      overlongUtf8_ = carriedUtf8;
      Progress tail = progress;
      finishCarried(tail);
      finishAggregate(tail.counted);
      withTail = std::move(tail.counted);
    }
  }
  finishAggregate(progress.counted);
  return true;
}

}  // namespace lumivane
