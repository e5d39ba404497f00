#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace lumivane {

using Task = std::function<void()>;
using Millis = std::chrono::milliseconds;

/// Cancels one queued task. A task cancelled before it starts never runs; cancelling a task
/// that has run or is running has no effect. Copies share the same task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

/// A serial queue: tasks run one at a time, in the order they became due (ties in the order
/// they were queued). The main queue, the scan queue and the two IPC queues all have this shape.
class Queue {
 public:
  virtual ~Queue() = default;
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  /// Runs the task on a later turn of the queue.
  virtual void async(Task task) = 0;
  /// Runs the task once `delay` has passed on the monotonic clock, unless it is cancelled first.
  virtual TaskHandle asyncAfter(Millis delay, Task task) = 0;
  /// Runs the task on the queue and waits for it, after all work queued before it. Called on
  /// the queue itself, it runs the task at once: waiting there could only deadlock.
  virtual void sync(Task task);
  /// Like `sync`, but stops waiting after `timeout`. Returns whether the task has finished; a
  /// task that has not may still run later, so it must own what it touches.
  virtual bool syncFor(Millis timeout, Task task);
  /// Whether the calling code runs on this queue.
  [[nodiscard]] virtual bool isCurrent() const = 0;
};

/// Wraps `fn` so that it runs only while `owner` still exists, with the owner as first argument.
/// Used for every callback and queued step that points back to its owner.
template <class T, class F>
auto weakly(const std::shared_ptr<T>& owner, F fn) {
  return [weak = std::weak_ptr<T>(owner), fn = std::move(fn)](auto&&... args) {
    if (auto strong = weak.lock()) fn(*strong, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace lumivane
