#include "session/InotifyEventSource.h"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "support/Threads.h"
#include "support/UniqueFd.h"

namespace lumivane {
namespace {

constexpr std::uint32_t treeMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;
constexpr std::uint32_t ancestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Above an existing root only the folders' own moves matter, and at its parent a new entry of
// the root's name: nothing else of theirs (a home folder's files, say) wakes the thread.
constexpr std::uint32_t aboveMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// IN_ATTRIB: a root that could not be read, and so not watched, may have been made readable.
constexpr std::uint32_t parentMask = aboveMask | IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
// Folders on the way to the root may vanish between a look and a watch; after this many
// rounds the timer covers what is left.
constexpr int rewatchRounds = 64;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// All the thread uses, kept alive by it: after a `stop` that could not wait for it, the
// thread may still be inside a look at the tree when its owner is gone.
class InotifyEventSource::Watch {
 public:
  Watch(std::size_t maxWatches, std::chrono::milliseconds rootCheck) : maxWatches_(maxWatches), rootCheck_(rootCheck) {}

  bool open(const std::filesystem::path& root, Queue& queue, Task onChange) {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!inotify_ || !wake_) return false;
    root_ = root.lexically_normal().string();
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    queue_ = &queue;
    onChange_ = std::move(onChange);
    return true;
  }

  // The thread's whole life: the watches, then the events until woken.
  void serve() {
    rewatch();
    bool late = false;
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
      late = waitedOut_;
    }
    changed_.notify_all();
    // `start` returned before the watches were in place: what changed meanwhile is unheard.
    if (late) report();
    run();
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  // False when the watches took longer than `bound`; the thread then reports once they are in.
  bool awaitWatches(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, bound, [this] { return ready_; })) return true;
    waitedOut_ = true;
    return false;
  }

  // Ends the reports at once, and the thread as soon as it can hear it; false when it has not
  // ended within `bound`.
  bool end(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    return changed_.wait_for(lock, bound, [this] { return finished_; });
  }

  [[nodiscard]] std::size_t watchCount() const { return watchCount_.load(); }

 private:
  void run();
  // Whether the root's path leads to a folder other than the one watched as the tree's root.
  [[nodiscard]] bool rootMoved() const;
  // Watches the tree, keeping the watches already in place, or the nearest existing ancestor.
  void rewatch();
  // Watches `top` and the folders below it; with `seen`, also notes every watch it meets,
  // those already in place included. False when a limit left folders unwatched.
  bool watchTree(const std::string& top, std::unordered_set<int>* seen = nullptr);
  void unwatchAll();
  // Watches the folders above the existing root, dropping watches of folders no longer above it.
  void watchAbove();
  void unwatchAbove();
  [[nodiscard]] std::string_view leafName() const;
  // Drops the watches of `top` and every folder below it.
  void unwatchTree(const std::string& top);
  // Records `wd` as watching `path`, or as watching it now, after a move.
  void remember(int wd, const std::string& path);
  // Drops `wd`'s watch and its records.
  void forget(int wd);
  // Whether the event may matter to a scan.
  bool handle(const inotify_event& event);
  void report();

  const std::size_t maxWatches_;
  const std::chrono::milliseconds rootCheck_;
  UniqueFd inotify_;
  UniqueFd wake_;
  std::string root_;
  Queue* queue_ = nullptr;
  Task onChange_;
  std::shared_ptr<std::atomic<bool>> reportQueued_ = std::make_shared<std::atomic<bool>>(false);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;      // the first watches are in place
  bool waitedOut_ = false;  // `start` stopped waiting for them
  bool stopping_ = false;   // no more reports
  bool finished_ = false;   // the thread has nothing more to do with the tree

  // The thread's own from here on.
  std::unordered_map<int, std::string> watched_;
  // The same watches by path, in order, so that a folder moved away drops the watches below
  // it without a pass over all of them.
  std::map<std::string, int, std::less<>> byPath_;
  bool watchingAncestor_ = false;
  std::string nextComponent_;
  // Watches of the folders above the existing root, kept apart from the tree's.
  std::unordered_map<int, std::string> above_;
  // The root's parent folder's watch, which hears of a new entry at the root's path; it may be
  // one of the tree's (a root linked to the folder it lies in), so it is not only in `above_`.
  int parentWd_ = -1;
  // The folder the root's path led to when its watch was taken; none while it is not watched.
  std::optional<std::pair<dev_t, ino_t>> rootFolder_;
  std::atomic<std::size_t> watchCount_{0};
};

InotifyEventSource::InotifyEventSource(std::size_t maxWatches, std::chrono::milliseconds rootCheck)
    : maxWatches_(maxWatches), rootCheck_(rootCheck) {}

InotifyEventSource::~InotifyEventSource() { stop(); }

bool InotifyEventSource::start(const std::filesystem::path& root, Queue& queue, Task onChange) {
  stop();
  auto watch = std::make_shared<Watch>(maxWatches_, rootCheck_);
  if (!watch->open(root, queue, std::move(onChange))) return false;
  threadStarted();
  try {
    thread_ = std::thread([watch]() mutable {
      watch->serve();
      watch.reset();
      threadEnded();  // the last the thread does with anything of the program's
    });
  } catch (const std::system_error&) {
    // The user's thread limit, shared with every program, is reached: like a failed
    // inotify_init1, the timer covers the tree.
    threadEnded();
    return false;
  }
  watch_ = std::move(watch);
  // Watches are in place before `start` returns, so that no change after it goes unnoticed,
  // unless the tree's file system keeps them waiting.
  (void)watch_->awaitWatches(waitBound);
  return true;
}

void InotifyEventSource::stop() {
  if (!watch_) return;
  if (watch_->end(waitBound)) {
    thread_.join();
  } else {
    thread_.detach();  // held up in a look at the tree; it ends when that returns
  }
  watch_.reset();
}

std::size_t InotifyEventSource::watchCount() const { return watch_ ? watch_->watchCount() : 0; }

void InotifyEventSource::Watch::report() {
  std::lock_guard lock(mutex_);
  if (stopping_ || reportQueued_->exchange(true)) return;
  queue_->async([queued = reportQueued_, onChange = onChange_] {
    queued->store(false);
    onChange();
  });
}

void InotifyEventSource::Watch::unwatchAll() {
  for (const auto& [wd, path] : watched_) ::inotify_rm_watch(inotify_.get(), wd);
  watched_.clear();
  byPath_.clear();
  watchCount_ = 0;
  watchingAncestor_ = false;
  rootFolder_.reset();
  unwatchAbove();
}

void InotifyEventSource::Watch::watchAbove() {
  std::unordered_map<int, std::string> now;
  parentWd_ = -1;
  std::string path = root_;
  bool parent = true;
  for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/')) {
    path.resize(slash);
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), parent ? parentMask : aboveMask);
    if (parent) parentWd_ = wd;
    parent = false;
    // A folder that is also the tree's (a root linked to a folder above it) keeps the tree's watch.
    if (wd >= 0 && !watched_.contains(wd)) now.emplace(wd, path);
  }
  for (const auto& [wd, folder] : above_) {
    if (!now.contains(wd) && !watched_.contains(wd)) ::inotify_rm_watch(inotify_.get(), wd);
  }
  above_ = std::move(now);
}

std::string_view InotifyEventSource::Watch::leafName() const {
  const auto slash = root_.rfind('/');
  return slash == std::string::npos ? std::string_view(root_) : std::string_view(root_).substr(slash + 1);
}

void InotifyEventSource::Watch::unwatchAbove() {
  for (const auto& [wd, folder] : above_) {
    if (!watched_.contains(wd)) ::inotify_rm_watch(inotify_.get(), wd);
  }
  above_.clear();
  parentWd_ = -1;
}

void InotifyEventSource::Watch::rewatch() {
  for (int round = 0; round < rewatchRounds; ++round) {
    struct stat root {};
    if (::stat(root_.c_str(), &root) == 0 && S_ISDIR(root.st_mode)) {
      if (watchingAncestor_) unwatchAll();
      // The tree's watches stay and are only added again, which queues no event: dropping
      // each would queue one, and in a tree of more folders than the kernel queues events
      // that overflow would bring this back for good. Only watches the walk no longer meets
      // (folders moved away while events were lost) go.
      std::unordered_set<int> seen;
      const bool complete = watchTree(root_, &seen);
      const std::size_t before = watched_.size();
      std::vector<int> gone;
      for (const auto& [wd, path] : watched_) {
        if (!seen.contains(wd)) gone.push_back(wd);
      }
      for (int wd : gone) forget(wd);
      const auto top = byPath_.find(root_);
      const bool rootWatched = top != byPath_.end() && seen.contains(top->second);
      if (!rootWatched && !isDirectory(root_)) continue;  // gone meanwhile: look again
      // Taken before the watch: should the path have changed in between, the next look at it
      // finds it different and watches again.
      rootFolder_.reset();
      if (rootWatched) rootFolder_.emplace(root.st_dev, root.st_ino);
      // At the watch limit the dropped watches held the room that new folders needed.
      if (!complete && watched_.size() < before) watchTree(root_);
      watchAbove();
      return;
    }
    unwatchAll();
    // Watch the nearest existing ancestor for the next component on the way to the root.
    std::string ancestor = root_;
    std::string next;
    while (!ancestor.empty() && ancestor != "/" && !isDirectory(ancestor)) {
      auto slash = ancestor.rfind('/');
      if (slash == std::string::npos) {
        // A relative root: its first component lies in the working directory.
        next = ancestor;
        ancestor.assign(1, '.');
        break;
      }
      next = ancestor.substr(slash + 1);
      ancestor = slash == 0 ? "/" : ancestor.substr(0, slash);
    }
    if (ancestor.empty() || watched_.size() >= maxWatches_) return;
    int wd = ::inotify_add_watch(inotify_.get(), ancestor.c_str(), ancestorMask);
    if (wd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // gone meanwhile: look again
      return;
    }
    remember(wd, ancestor);
    watchingAncestor_ = true;
    nextComponent_ = next;
    // The component may have appeared before the watch did.
    std::string child = ancestor;
    if (ancestor != "/") child += '/';
    child += next;
    if (!isDirectory(child)) return;
    forget(wd);
    watchingAncestor_ = false;
  }
}

bool InotifyEventSource::Watch::watchTree(const std::string& top, std::unordered_set<int>* seen) {
  bool complete = true;
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    // The timer covers the rest. Watches the walk has not met yet do not count: they go after it.
    if ((seen ? seen->size() : watched_.size()) >= maxWatches_) return false;
    // The root itself may be a link to the projects directory, which the scan follows too;
    // links below it are left out, as the scan leaves them out.
    const std::uint32_t mask = dir == root_ ? treeMask & ~std::uint32_t{IN_DONT_FOLLOW} : treeMask;
    int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
    if (wd < 0) {
      // ENOSPC (the limit), or the directory vanished: the timer covers it.
      if (errno == ENOSPC) complete = false;
      continue;
    }
    if (seen) seen->insert(wd);
    remember(wd, dir);  // a folder watched already keeps its watch, under its path of now
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* entry = ::readdir(d)) {
      std::string_view name = entry->d_name;
      if (name.empty() || name.front() == '.') continue;
      std::string child = dir + "/" + std::string(name);
      bool directory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        directory = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (directory) pending.push_back(std::move(child));
    }
    ::closedir(d);
  }
  return complete;
}

void InotifyEventSource::Watch::unwatchTree(const std::string& top) {
  std::vector<int> gone;
  if (auto it = byPath_.find(top); it != byPath_.end()) gone.push_back(it->second);
  // The folders below sort together after "top/"; names such as "top-x" sort elsewhere.
  const std::string below = top + '/';
  for (auto it = byPath_.lower_bound(below); it != byPath_.end() && it->first.starts_with(below); ++it)
    gone.push_back(it->second);
  for (int wd : gone) forget(wd);
}

void InotifyEventSource::Watch::remember(int wd, const std::string& path) {
  auto [it, added] = watched_.try_emplace(wd, path);
  if (!added && it->second != path) {
    if (auto old = byPath_.find(it->second); old != byPath_.end() && old->second == wd) byPath_.erase(old);
    it->second = path;
  }
  byPath_[path] = wd;
  watchCount_ = watched_.size();
}

void InotifyEventSource::Watch::forget(int wd) {
  auto it = watched_.find(wd);
  if (it == watched_.end()) return;
  ::inotify_rm_watch(inotify_.get(), wd);
  if (auto entry = byPath_.find(it->second); entry != byPath_.end() && entry->second == wd) byPath_.erase(entry);
  watched_.erase(it);
  watchCount_ = watched_.size();
}

bool InotifyEventSource::Watch::handle(const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    // Events were lost, new directories perhaps among them.
    rewatch();
    return true;
  }
  std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
  if (event.wd == parentWd_ && name == leafName()) {
    // A new entry of the root's name in its parent is a new root at its path.
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      rewatch();
      return true;
    }
    if ((event.mask & IN_ATTRIB) && !rootFolder_) {
      rewatch();
      if (rootFolder_) return true;
    }
  }
  if (auto above = above_.find(event.wd); above != above_.end()) {
    if (!(event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) return false;
    if (event.mask & IN_IGNORED) above_.erase(above);  // the kernel dropped it already
    // The root's path leads to another folder now, or nowhere.
    rewatch();
    return true;
  }
  auto it = watched_.find(event.wd);
  if (it == watched_.end()) return false;

  if (watchingAncestor_) {
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) || name == nextComponent_) {
      rewatch();
      return !watchingAncestor_;
    }
    return false;
  }
  if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
    if (it->second == root_) {
      rewatch();
      return true;
    }
    if (event.mask & IN_IGNORED) forget(event.wd);  // the kernel dropped it already
    return false;                                   // the parent's event about it is what counts
  }
  if (!name.empty() && name.front() == '.') return false;
  if (event.mask & IN_ISDIR) {
    const std::string child = it->second + "/" + std::string(name);
    // A folder moved away (out of the tree, to a hidden name, or to where its IN_MOVED_TO
    // watches it again) takes its watches with it; left in place they would use up the limit.
    if (event.mask & IN_MOVED_FROM) unwatchTree(child);
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) watchTree(child);
    // A folder made readable can be watched now; a watch needs read access.
    if ((event.mask & IN_ATTRIB) && !name.empty() && !byPath_.contains(child)) watchTree(child);
    return true;
  }
  return name.ends_with(".jsonl");
}

bool InotifyEventSource::Watch::rootMoved() const {
  struct stat root {};
  const bool isFolder = ::stat(root_.c_str(), &root) == 0 && S_ISDIR(root.st_mode);
  if (!rootFolder_) return isFolder;
  return !isFolder || std::pair(root.st_dev, root.st_ino) != *rootFolder_;
}

void InotifyEventSource::Watch::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  // A deadline, not poll's timeout alone: a session writing all the time would otherwise put
  // the look at the root's path off for good.
  auto nextCheck = std::chrono::steady_clock::now() + rootCheck_;
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextCheck - std::chrono::steady_clock::now());
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (const auto now = std::chrono::steady_clock::now(); now >= nextCheck) {
      nextCheck = now + rootCheck_;
      if (rootMoved()) {
        rewatch();
        if (rootFolder_) report();
      }
    }
    if (ready == 0) continue;
    if (fds[1].revents) return;
    // One buffer at a time: under a steady stream of events the changes are still reported,
    // and `stop` still heard.
    ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the descriptor failed: the timer covers the tree from now on
    bool changed = false;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      changed = handle(*event) || changed;
      p += sizeof(inotify_event) + event->len;
    }
    if (changed) report();
  }
}

}  // namespace lumivane
