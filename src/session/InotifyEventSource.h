#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "session/FileEventSource.h"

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
/// thread of its own waits for the events; it and the descriptor live from `start` to `stop`,
/// or, when a look at the tree holds the thread up past `stop`'s bound, until that look returns.
class InotifyEventSource final : public FileEventSource {
 public:
  /// How long `start` waits for the watches to be in place, and `stop` for the thread to end.
  /// A tree on a network mount whose server is gone makes every look at it wait, and these
  /// run on the main thread; the thread is then left to end on its own, reporting nothing more.
  static constexpr std::chrono::milliseconds waitBound{2000};

  /// `maxWatches` lets tests reach the watch limit without exhausting the system's;
  /// `rootCheck` is how often the root's path is looked at.
  explicit InotifyEventSource(std::size_t maxWatches = std::numeric_limits<std::size_t>::max(),
                              std::chrono::milliseconds rootCheck = std::chrono::seconds(5));
  ~InotifyEventSource() override;

  /// The watches are in place when it returns, unless that took longer than `waitBound`: then
  /// one report follows once they are.
  bool start(const std::filesystem::path& root, Queue& queue, Task onChange) override;
  void stop() override;

  /// Directories of the tree currently watched (the ancestor counts as one; the folders
  /// above an existing root do not count).
  [[nodiscard]] std::size_t watchCount() const;

 private:
  class Watch;

  const std::size_t maxWatches_;
  const std::chrono::milliseconds rootCheck_;
  // Shared with the thread, which may outlive a `stop` that could not wait for it.
  std::shared_ptr<Watch> watch_;
  std::thread thread_;
};

}  // namespace lumivane
