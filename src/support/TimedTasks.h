#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "support/Queue.h"

namespace lumivane {

/// The thread-safe heart of the real queues: tasks ordered by due time on the monotonic clock,
/// then by the order they were added.
class TimedTasks {
 public:
  /// Adds a task; returns a handle that cancels it. After `close` tasks are dropped.
  TaskHandle push(std::chrono::steady_clock::time_point due, Task task);
  /// The next task that is due, waiting for one; empty once closed. The task checks its
  /// cancellation itself.
  std::optional<Task> next();
  /// Wakes every waiter; `next` returns empty from now on.
  void close();

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::uint64_t sequence;
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const {
      return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
  };

  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Item, std::vector<Item>, Later> items_;
  std::uint64_t nextSequence_ = 0;
  bool closed_ = false;
};

}  // namespace lumivane
