#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sys/types.h>

#include "session/FileEventSource.h"
#include "support/UniqueFd.h"

struct inotify_event;

namespace lumivane {

/// File events on Linux: one inotify watch per directory of the tree (hidden directories and
/// directory symlinks left out), new subdirectories watched as they appear. While the root does
/// not exist, its nearest existing ancestor is watched, so that the first Claude Code run is
/// noticed at once. While it exists, the folders above it are watched for being moved or
/// deleted, and its parent for a new entry of its name (a link pointed elsewhere), since the
/// tree's own watches follow the folders and not their paths. What no event tells (a link
/// above the root pointed elsewhere, a link's target appearing) is caught by a look at the
/// root's path every few seconds. A reached watch limit or an event queue overflow is
/// reported as a change (a full rescan follows) and never as an error; what cannot be watched is left to the timer. A
/// thread of its own waits for the events; it and the descriptor live from `start` to `stop`.
class InotifyEventSource final : public FileEventSource {
 public:
  /// `maxWatches` lets tests reach the watch limit without exhausting the system's;
  /// `rootCheck` is how often the root's path is looked at.
  explicit InotifyEventSource(std::size_t maxWatches = std::numeric_limits<std::size_t>::max(),
                              std::chrono::milliseconds rootCheck = std::chrono::seconds(5));
  ~InotifyEventSource() override;

  bool start(const std::filesystem::path& root, Queue& queue, Task onChange) override;
  void stop() override;

  /// Directories of the tree currently watched (the ancestor counts as one; the folders
  /// above an existing root do not count).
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
  std::thread thread_;
  std::string root_;
  Queue* queue_ = nullptr;
  Task onChange_;
  std::shared_ptr<std::atomic<bool>> reportQueued_;

  // Owned by the thread once it runs.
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

}  // namespace lumivane
