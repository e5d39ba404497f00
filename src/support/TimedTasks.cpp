#include "support/TimedTasks.h"

namespace lumivane {

TaskHandle TimedTasks::push(std::chrono::steady_clock::time_point due, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    // Told while the lock is held: a thread that posts and then ends, before the owner closes
    // and destroys the queue, must be done with the condition variable before the owner's
    // close can take the lock.
    std::lock_guard lock(mutex_);
    if (!closed_) items_.push(Item{due, nextSequence_++, std::move(task), cancelled});
    wake_.notify_one();
  }
  return TaskHandle(cancelled);
}

std::optional<Task> TimedTasks::next() {
  std::unique_lock lock(mutex_);
  while (!closed_) {
    if (items_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto due = items_.top().due;
    if (due > std::chrono::steady_clock::now()) {
      wake_.wait_until(lock, due);
      continue;
    }
    // priority_queue offers no moving pop; the item is popped right after.
    Item item = std::move(const_cast<Item&>(items_.top()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    items_.pop();
    return Task([task = std::move(item.task), cancelled = std::move(item.cancelled)] {
      if (!cancelled->load()) task();
    });
  }
  return std::nullopt;
}

void TimedTasks::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

}  // namespace lumivane
