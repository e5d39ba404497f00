#pragma once

#include <filesystem>

#include "support/Queue.h"

namespace lumivane {

/// Reports that something may have changed in the tree below a root. The watcher turns the
/// reports into scans; what exactly changed does not matter to it.
class FileEventSource {
 public:
  virtual ~FileEventSource() = default;
  FileEventSource() = default;
  FileEventSource(const FileEventSource&) = delete;
  FileEventSource& operator=(const FileEventSource&) = delete;

  /// Starts reporting changes below `root` (which need not exist yet) by running `onChange` on
  /// `queue`. Reports that arrive while one is still queued are folded into it. False when no
  /// reports can be had; the watcher then relies on its timer.
  virtual bool start(const std::filesystem::path& root, Queue& queue, Task onChange) = 0;
  /// Stops reporting and releases what `start` acquired. Harmless when repeated or never
  /// started. A report already queued may still run.
  virtual void stop() = 0;
};

}  // namespace lumivane
