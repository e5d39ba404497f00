#include "session/TranscriptScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include <sys/stat.h>

#include "session/ModelNames.h"
#include "session/Timestamps.h"
#include "support/Paths.h"
#include "support/Text.h"
#include "support/UniqueFd.h"

namespace lumivane {
namespace {

WallTime toWallTime(const timespec& ts) {
  // File dates reach past what the clock's nanoseconds hold (beyond 2262, before 1677): such a
  // date is the farthest the clock can say, not a wrapped-around one.
  constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - 1;
  if (ts.tv_sec > limit) return WallTime::max();
  if (ts.tv_sec < -limit) return WallTime::min();
  return WallTime{} + std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                     std::chrono::nanoseconds(ts.tv_nsec));
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string readAt(int fd, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

const DayAggregate& emptyAggregate() {
  static const DayAggregate empty;
  return empty;
}

// Seconds from `then` to `now` as a double. The ticks are subtracted exactly where they can be
// (a double holds today's nanoseconds since 1970 only to a few hundred), and as doubles for the
// distant past, where that would overflow.
double secondsBetween(WallTime then, WallTime now) {
  WallTime::rep ticks = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), then.time_since_epoch().count(), &ticks))
    return (static_cast<double>(now.time_since_epoch().count()) -
            static_cast<double>(then.time_since_epoch().count())) *
           WallTime::period::num / WallTime::period::den;
  return static_cast<double>(ticks) * WallTime::period::num / WallTime::period::den;
}

}  // namespace

MergedTotals mergeSummaries(const std::vector<const DayAggregate*>& summaries) {
  // A response copied into several files counts once, with its largest total; an interval
  // that appears identically in several files counts once. The summary with the most entries
  // is taken with its own sums and the others are merged into it, so the cost follows the
  // smaller files: an active day usually has one big transcript.
  MergedTotals totals;
  if (summaries.empty()) return totals;
  auto weight = [](const DayAggregate* s) { return s->responseTokens.size() + s->intervals.size(); };
  const DayAggregate* big = *std::max_element(summaries.begin(), summaries.end(),
                                              [&](const auto* a, const auto* b) { return weight(a) < weight(b); });

  WideSum tokens = big->unkeyedTokens + big->responseSum;
  WideSum active = big->intervalSum;
  std::unordered_map<std::string_view, std::int64_t> responses;
  std::vector<ActiveInterval> intervals;
  std::size_t otherResponses = 0, otherIntervals = 0;
  for (const DayAggregate* summary : summaries) {
    if (summary == big) continue;
    otherResponses += summary->responseTokens.size();
    otherIntervals += summary->intervals.size();
  }
  // Sized once: growing by rehashing costs more than the merge itself on a busy day.
  responses.reserve(otherResponses);
  intervals.reserve(otherIntervals);
  for (const DayAggregate* summary : summaries) {
    if (summary == big) continue;
    tokens += summary->unkeyedTokens;
    for (const auto& [key, count] : summary->responseTokens) {
      auto [it, inserted] = responses.try_emplace(key, count);
      if (!inserted) it->second = std::max(it->second, count);
    }
    intervals.insert(intervals.end(), summary->intervals.begin(), summary->intervals.end());
  }
  for (const auto& [key, count] : responses) {
    auto it = big->responseTokens.find(key);
    if (it == big->responseTokens.end())
      tokens += count;
    else if (count > it->second)
      tokens += WideSum{count} - it->second;
  }
  std::sort(intervals.begin(), intervals.end());
  intervals.erase(std::unique(intervals.begin(), intervals.end()), intervals.end());
  for (const auto& interval : intervals) {
    if (!std::binary_search(big->intervals.begin(), big->intervals.end(), interval)) {
      active += interval.endMs - interval.startMs;
    }
  }
  totals.tokens = clampToInt64(tokens);
  totals.activeMs = clampToInt64(active);
  return totals;
}

std::filesystem::path projectsURL() {
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir) return std::filesystem::path(dir) / "projects";
  return std::filesystem::path(homeDirectory().value_or("/")) / ".claude" / "projects";
}

namespace {

// The walk looks entries up relative to their directories, so it finds files whose whole path
// is longer than the system takes in one call; those are opened one folder at a time.
UniqueFd openLongPath(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd || errno != ENAMETOOLONG) return fd;
  std::size_t begin = 0;
  UniqueFd at;
  if (path.starts_with('/')) {
    at.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return at;
    begin = 1;
  }
  for (;;) {
    std::size_t end = path.find('/', begin);
    const std::string part = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const int from = at ? at.get() : AT_FDCWD;
    if (end == std::string::npos) return UniqueFd(::openat(from, part.c_str(), flags));
    if (!part.empty()) {
      UniqueFd next(::openat(from, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!next) return next;
      at = std::move(next);
    }
    begin = end + 1;
  }
}

// One directory of the walk. It is read as a stream while it is open; a directory closed to
// keep the walk within its descriptors has the rest of its entries in memory instead, and is
// opened again, from the nearest open one above it, when it is next looked into.
struct WalkFrame {
  DIR* dir = nullptr;
  UniqueFd reopened;
  std::size_t pathEnd = 0;  // the length of the walk's path while this directory is on top
  std::string name;         // below the directory above it; the root's is its path
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::pair<std::string, unsigned char>> rest;
  std::size_t next = 0;
  bool closedEarly = false;

  [[nodiscard]] int fd() const { return dir ? ::dirfd(dir) : reopened.get(); }
};

class TreeWalk {
 public:
  TreeWalk(const std::string& root, std::size_t maxOpen) : maxOpen_(std::max<std::size_t>(maxOpen, 2)) {
    if (DIR* dir = openDir(AT_FDCWD, root.c_str(), 0)) push(dir, root);
  }
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;
  ~TreeWalk() {
    while (!stack_.empty()) pop(false);
  }

  std::vector<Candidate> run() {
    std::vector<Candidate> found;
    while (!stack_.empty()) {
      std::string_view name;
      unsigned char type = DT_UNKNOWN;
      WalkFrame& top = stack_.back();
      if (!top.closedEarly) {
        dirent* entry = ::readdir(top.dir);
        if (!entry) {
          pop();
          continue;
        }
        name = entry->d_name;
        type = entry->d_type;
      } else {
        if (top.next == top.rest.size()) {
          pop();
          continue;
        }
        const auto& entry = top.rest[top.next++];
        name = entry.first;
        type = entry.second;
      }
      if (name.empty() || name.front() == '.') continue;  // hidden, and "." and ".."
      const int at = openFrame(stack_.size() - 1);
      if (at < 0) {
        pop();  // gone, or replaced by something that is not a directory, since it was read
        continue;
      }
      // `name` (NUL-terminated) points into the top frame's entry, which stays put until the
      // next entry is read or a directory is pushed.
      const char* const entryName = name.data();

      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(at, entryName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode)   ? DT_DIR
                 : S_ISLNK(st.st_mode) ? DT_LNK
                 : S_ISREG(st.st_mode) ? DT_REG
                                       : DT_UNKNOWN;
        }
      }
      if (type == DT_DIR) {
        // Pre-order: the directory's content comes right after it. One that cannot be
        // opened is skipped.
        if (DIR* child = openDir(at, entryName, O_NOFOLLOW)) push(child, std::string(name));
        continue;
      }
      if (!name.ends_with(".jsonl")) continue;
      struct stat st {};
      Candidate candidate;
      candidate.path = joined(path_, name);
      if (::fstatat(at, entryName, &st, 0) != 0) {
        // A dangling link or a file gone meanwhile: it takes part with the distant past.
        candidate.mtime = distantPast;
      } else if (!S_ISREG(st.st_mode)) {
        continue;  // a directory reached through a link, a FIFO, a device
      } else {
        candidate.mtime = toWallTime(st.st_mtim);
        candidate.device = st.st_dev;
        candidate.inode = st.st_ino;
        candidate.size = static_cast<std::uint64_t>(st.st_size);
      }
      found.push_back(std::move(candidate));
    }
    return found;
  }

 private:
  // Entries are looked up relative to their open directory: a name, not a whole path, per stat.
  static DIR* openDir(int at, const char* name, int flags) {
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) ::close(fd);
    return dir;
  }

  static void append(std::string& path, std::string_view name) {
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
  }

  static std::string joined(const std::string& dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path = dir;
    append(path, name);
    return path;
  }

  void push(DIR* dir, const std::string& name) {
    WalkFrame frame;
    frame.dir = dir;
    frame.name = name;
    // One path for the whole walk, not one per level: a deep tree would need its depth squared.
    if (stack_.empty())
      path_ = name;
    else
      append(path_, name);
    frame.pathEnd = path_.size();
    struct stat st {};
    if (::fstat(::dirfd(dir), &st) == 0) {
      frame.device = st.st_dev;
      frame.inode = st.st_ino;
    }
    stack_.push_back(std::move(frame));
    ++open_;
    closeDeepest(stack_.size() - 1);
  }

  void pop(bool goingOn = true) {
    WalkFrame& top = stack_.back();
    // A closed directory above is opened again through "..", at no cost, when it is still the
    // one the walk came from; otherwise openFrame goes down to it from an open one by names.
    if (goingOn && stack_.size() >= 2 && top.fd() >= 0) {
      WalkFrame& above = stack_[stack_.size() - 2];
      if (above.fd() < 0) {
        UniqueFd parent(::openat(top.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (parent && ::fstat(parent.get(), &st) == 0 && st.st_dev == above.device && st.st_ino == above.inode) {
          above.reopened = std::move(parent);
          ++open_;
          lowestOpen_ = std::min(lowestOpen_, stack_.size() - 2);
        }
      }
    }
    if (top.fd() >= 0) --open_;
    if (top.dir) ::closedir(top.dir);
    stack_.pop_back();
    lowestOpen_ = std::min(lowestOpen_, stack_.size());
    path_.resize(stack_.empty() ? 0 : stack_.back().pathEnd);
  }

  void close(WalkFrame& frame) {
    if (frame.dir) {
      // The rest of a stream cannot be found again once it is closed: it is read now.
      while (dirent* entry = ::readdir(frame.dir)) {
        if (entry->d_name[0] != '.') frame.rest.emplace_back(entry->d_name, entry->d_type);
      }
      ::closedir(frame.dir);
      frame.dir = nullptr;
      frame.closedEarly = true;
    } else {
      frame.reopened.reset();
    }
    --open_;
  }

  // Closes the open directories nearest the root, all but `keep`, until the walk is within
  // its descriptors.
  void closeDeepest(std::size_t keep) {
    for (std::size_t i = lowestOpen_; open_ > maxOpen_ && i < stack_.size(); ++i) {
      if (i != keep && stack_[i].fd() >= 0) close(stack_[i]);
      if (i == lowestOpen_ && stack_[i].fd() < 0) lowestOpen_ = i + 1;
    }
  }

  // The frame's descriptor, opening it again if it was closed; -1 if that fails.
  int openFrame(std::size_t index) {
    if (int fd = stack_[index].fd(); fd >= 0) return fd;
    std::size_t from = index;
    while (from > 0 && stack_[from - 1].fd() < 0) --from;
    UniqueFd passing;
    int at = from > 0 ? stack_[from - 1].fd() : AT_FDCWD;
    for (std::size_t i = from; i <= index; ++i) {
      // Below the root, links are not followed, as the walk did not follow them.
      UniqueFd fd(::openat(at, stack_[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (i > 0 ? O_NOFOLLOW : 0)));
      if (!fd) return -1;
      at = fd.get();
      // The few just above the frame stay open: the walk goes back up through them next.
      if (index - i < maxOpen_ / 2) {
        stack_[i].reopened = std::move(fd);
        ++open_;
        lowestOpen_ = std::min(lowestOpen_, i);
      } else {
        passing = std::move(fd);
      }
    }
    closeDeepest(index);
    return stack_[index].fd();
  }

  const std::size_t maxOpen_;
  std::vector<WalkFrame> stack_;
  std::string path_;
  std::size_t open_ = 0;
  std::size_t lowestOpen_ = 0;  // no frame below it is open
};

}  // namespace

std::vector<Candidate> findTranscripts(const std::string& root, std::size_t maxOpenDirectories) {
  return TreeWalk(root, maxOpenDirectories).run();
}

TranscriptScan::TranscriptScan(std::filesystem::path projectsRoot, bool incremental)
    : root_(std::move(projectsRoot)), incremental_(incremental) {}

const DayAggregate& TranscriptScan::aggregate(const Candidate& file, std::int64_t dayStartMs) {
  return summarise(file, dayStartMs).aggregate();
}

const CacheEntry& TranscriptScan::summarise(const Candidate& file, std::int64_t dayStartMs) {
  auto it = aggregateCache.find(file.path);
  if (it != aggregateCache.end()) {
    const CacheEntry& cached = it->second;
    if (cached.matches(file, dayStartMs)) return cached;
  }
  CacheEntry entry;
  entry.mtime = file.mtime;
  entry.dayStartMs = dayStartMs;
  entry.device = file.device;
  entry.inode = file.inode;
  entry.size = file.size;
  entry.progress.dayStartMs = dayStartMs;

  // Non-blocking, so that a FIFO put in place of the file since the walk cannot hang the scan.
  UniqueFd fd = openLongPath(file.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  entry.retry = !fd && (errno == EMFILE || errno == ENFILE || errno == ENOMEM);
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (incremental_ && it != aggregateCache.end()) {
      CacheEntry& old = it->second;
      const std::string& head = old.progress.head;
      const std::string& tail = old.progress.tail;
      bool grown = old.resumable && old.dayStartMs == dayStartMs && old.device == entry.device &&
                   old.inode == entry.inode && size >= old.progress.offset &&
                   readAt(fd.get(), 0, head.size()) == head &&
                   readAt(fd.get(), old.progress.offset - tail.size(), tail.size()) == tail;
      if (grown) entry.progress = std::move(old.progress);
    }
    std::uint64_t from = entry.progress.offset;
    if (reader_.read(fd.get(), size, entry.progress, entry.withTail, &stopped_)) {
      bytesRead += size - from;
      // Written to while being read from its start, the file may hold other bytes than those
      // counted: a rewrite in place cannot be told from an append here. It is read whole once
      // more, and then taken as it stands even if written to again: an append is by far the
      // likelier, and an active transcript of some GB would otherwise be read whole at every
      // scan. A read of what followed a checked start covers only what it read.
      struct stat after {};
      const bool steady = ::fstat(fd.get(), &after) == 0 && after.st_size == st.st_size &&
                          sameTime(after.st_mtim, st.st_mtim) && sameTime(after.st_ctim, st.st_ctim);
      const bool readAgain = it != aggregateCache.end() && it->second.changedUnderRead;
      entry.resumable = steady || from > 0 || readAgain;
      entry.changedUnderRead = !entry.resumable;
    } else {
      entry.progress = TranscriptReader::Progress();
      entry.progress.dayStartMs = dayStartMs;
      entry.withTail.reset();
      // Given up half way: the next scan reads it again.
      entry.retry = entry.retry || reader_.cancelled();
    }
  }
  entry.version = ++versions_;
  // Also an unreadable file's empty summary is kept until its date or the day changes.
  return aggregateCache.insert_or_assign(file.path, std::move(entry)).first->second;
}

std::optional<SessionInfo> TranscriptScan::scan(double activeWindowSeconds, const Clock& clock) {
  auto stopped = [this] { return stopped_.load(std::memory_order_relaxed); };
  if (stopped()) return std::nullopt;
  std::vector<Candidate> candidates = findTranscripts(root_.string());
  if (candidates.empty()) return std::nullopt;
  std::size_t newest = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (candidates[i].mtime > candidates[newest].mtime) newest = i;  // ties: the first one stays
  }
  const WallTime now = clock.now();
  if (secondsBetween(candidates[newest].mtime, now) > activeWindowSeconds) return std::nullopt;

  const std::int64_t dayStart = dayStartMs(Clock::toEpochMs(now));
  const WallTime dayStartTime = WallTime{} + std::chrono::milliseconds(dayStart);
  std::vector<const DayAggregate*> summaries;
  std::vector<std::uint64_t> versions;
  summaries.reserve(candidates.size());
  versions.reserve(candidates.size());
  std::size_t cached = 0;  // candidates with a cache entry after this loop
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& file = candidates[i];
    if (incremental_ && i != newest && file.mtime < dayStartTime) {
      // Last written before today, so it holds no entry of today. (Unless it holds entries
      // stamped in the future: a full read would count those, this does not.) Its cwd and
      // model matter only for the newest file, which is always read.
      auto it = aggregateCache.find(file.path);
      if (it != aggregateCache.end()) {
        const CacheEntry& entry = it->second;
        if (entry.matches(file, dayStart)) {
          summaries.push_back(&entry.aggregate());
          versions.push_back(entry.version);
          ++cached;
          continue;
        }
        aggregateCache.erase(it);
      }
      summaries.push_back(&emptyAggregate());
      versions.push_back(0);
      continue;
    }
    const CacheEntry& entry = summarise(file, dayStart);
    if (stopped()) return std::nullopt;
    summaries.push_back(&entry.aggregate());
    versions.push_back(entry.version);
    ++cached;
  }
  const DayAggregate& current = *summaries[newest];

  // Versions name summaries uniquely, so the same list means the same totals.
  if (versions != mergedVersions_) {
    merged_ = mergeSummaries(summaries);
    mergedVersions_ = std::move(versions);
  }
  const std::int64_t totalTokens = merged_.tokens;
  std::int64_t active = merged_.activeMs;

  // Candidate paths are distinct, so any further entry belongs to a file no longer present.
  if (aggregateCache.size() > cached) {
    std::unordered_set<std::string_view> present;
    present.reserve(candidates.size());
    for (const auto& c : candidates) present.insert(c.path);
    std::erase_if(aggregateCache, [&](const auto& item) { return !present.contains(item.first); });
  }

  const std::string& newestPath = candidates[newest].path;
  std::string_view parent(newestPath);
  parent = parent.substr(0, parent.rfind('/'));
  std::string name = current.cwd ? naming.repoName(*current.cwd) : deriveProjectName(lastPathComponent(parent));

  SessionInfo info;
  // A folder name need not be UTF-8 on Linux; one that is not could never be sent to Discord.
  info.projectName = name.empty() ? "Claude Code" : toValidUTF8(name);
  const std::int64_t nowMs = clock.nowMs();
  if (current.lastTodayMs) {
    std::int64_t gap = nowMs - *current.lastTodayMs;
    if (gap >= 1 && gap <= TranscriptReader::maxGapMs) active = saturatingAdd(active, gap);
  }
  info.startEpochMs = nowMs - active;
  if (current.model) info.model = prettyModel(*current.model);
  info.totalTokens = totalTokens;
  info.lastModified = candidates[newest].mtime;
  return info;
}

std::optional<SessionInfo> scanOnce(const std::filesystem::path& root, double activeWindowSeconds, const Clock& clock) {
  TranscriptScan scan(root);
  return scan.scan(activeWindowSeconds, clock);
}

}  // namespace lumivane
