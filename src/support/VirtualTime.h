#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/Clock.h"
#include "support/Queue.h"

namespace lumivane {

/// Virtual time for tests: a clock that moves only when told, and queues whose tasks run only
/// while time is advanced. All queues made by one VirtualTime share its timeline, so advancing
/// runs the tasks of every queue in the order they fall due. Nothing here sleeps.
class VirtualTime final : public Clock {
 public:
  explicit VirtualTime(WallTime start = defaultStart());

  [[nodiscard]] WallTime now() const override;
  [[nodiscard]] SteadyTime steadyNow() const override;

  /// A queue on this timeline. The queue stays usable as long as this object lives. The label
  /// names the queue for the test's reader only; nothing reads it.
  std::unique_ptr<Queue> makeQueue(std::string_view label = "virtual");

  /// Moves time forward by `delta`, running every task that falls due on the way, each at its
  /// due time. Tasks queued by those tasks run too if they fall due before the end.
  void advance(Millis delta);
  /// Runs everything due now (including what those tasks queue for now), without moving time.
  void runPending();
  /// Moves the wall clock alone, as a clock change or a suspended laptop would.
  void jumpWallClock(std::chrono::milliseconds delta);

  [[nodiscard]] std::size_t pendingCount() const;
  /// Milliseconds of virtual monotonic time since construction.
  [[nodiscard]] std::int64_t elapsedMs() const;

  /// 2026-06-15 12:00:00 UTC: a fixed, ordinary instant, far from any midnight.
  static WallTime defaultStart();

 private:
  class VirtualQueue;
  struct Key {
    std::int64_t dueMs;
    std::uint64_t sequence;
    bool operator<(const Key& other) const {
      return dueMs != other.dueMs ? dueMs < other.dueMs : sequence < other.sequence;
    }
  };
  struct Entry {
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  TaskHandle schedule(std::int64_t dueMs, Task task);
  bool runOneDue(std::int64_t limitMs);

  mutable std::recursive_mutex mutex_;
  std::int64_t steadyMs_ = 0;
  std::int64_t wallOffsetMs_ = 0;
  WallTime start_;
  std::uint64_t nextSequence_ = 0;
  std::map<Key, Entry> entries_;
};

}  // namespace lumivane
