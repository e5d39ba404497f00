#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "session/ClaudeSession.h"
#include "session/FileEventSource.h"
#include "session/TranscriptScan.h"
#include "support/Clock.h"
#include "support/Queue.h"

namespace lumivane {

/// The session watcher: rescans the transcript tree on file events (the first change after a
/// quiet period at once, later ones folded over `eventLatency`) and every `rescanInterval`, on
/// its serial scan queue, and publishes the result on the main queue when it differs from
/// `current`. Queued work holds the watcher weakly.
class ClaudeSessionWatcher final : public ClaudeSession, public std::enable_shared_from_this<ClaudeSessionWatcher> {
 public:
  static constexpr const char* scanQueueLabel = "com.vireline.session.scan";
  static constexpr Millis rescanInterval{5000};
  static constexpr Millis eventLatency{1000};
  static constexpr Millis stopBound{2000};

  struct Options {
    /// The queue of every scan; by default a serial queue of the watcher's own.
    Queue* scanQueue = nullptr;
    /// By default the system clock.
    const Clock* clock = nullptr;
    /// By default `projectsURL()`.
    std::optional<std::filesystem::path> projectsRoot;
    /// By default inotify.
    std::unique_ptr<FileEventSource> events;
  };

  static std::shared_ptr<ClaudeSessionWatcher> create(Queue& mainQueue, Options options);
  static std::shared_ptr<ClaudeSessionWatcher> create(Queue& mainQueue) { return create(mainQueue, Options()); }
  ~ClaudeSessionWatcher() override;

  void start() override;
  /// Also waits, up to `stopBound`, for a scan in progress to end.
  void stop() override;
  void setActiveWindowSeconds(double seconds) override { activeWindowSeconds_.store(seconds); }
  [[nodiscard]] double activeWindowSeconds() const override { return activeWindowSeconds_.load(); }

  [[nodiscard]] const std::filesystem::path& projectsRoot() const { return scanner_.projectsRoot(); }
  /// Scans run so far; for tests.
  [[nodiscard]] int scanCount() const { return scanCount_.load(); }

 private:
  struct Timer {
    std::mutex mutex;
    bool cancelled = false;
    TaskHandle next;
  };

  ClaudeSessionWatcher(Queue& mainQueue, Options options);
  void startFileEvents();
  void startTimer();
  void cancelTimer();
  static void scheduleTick(const std::weak_ptr<ClaudeSessionWatcher>& weak, Queue& queue, const Clock& clock,
                           const std::shared_ptr<Timer>& timer, SteadyTime deadline);
  // Scan queue only.
  void fileChanged();
  void scan();
  void publish(std::optional<SessionInfo> value);

  Queue& main_;
  std::unique_ptr<Queue> ownScanQueue_;
  Queue& queue_;
  const Clock& clock_;
  std::atomic<double> activeWindowSeconds_{60.0};
  std::unique_ptr<FileEventSource> events_;
  // Between start and stop; held while a result is posted, so that once stop has returned
  // nothing more reaches the main queue, which may be gone soon after at quit.
  std::mutex publishMutex_;
  bool publishing_ = false;
  // Main queue only.
  std::shared_ptr<Timer> timer_;
  // Scan queue only.
  TranscriptScan scanner_;
  std::optional<SteadyTime> lastDelivery_;
  bool deliveryPending_ = false;
  std::atomic<int> scanCount_{0};
};

}  // namespace lumivane
