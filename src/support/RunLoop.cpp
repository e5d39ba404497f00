/*
 * Collects tasks from any thread in one timed list, which the thread inside `run` empties until
 * `quit` closes it.
 */
#include "support/RunLoop.h"

namespace lumivane {

RunLoop::RunLoop() : owner_(std::this_thread::get_id()) {}

void RunLoop::run() {
  // The loop may be built on one thread and run on another; `isCurrent` must follow the latter.
  owner_ = std::this_thread::get_id();
  while (auto task = tasks_.next()) (*task)();
}

void RunLoop::quit() { tasks_.close(); }

void RunLoop::async(Task task) { tasks_.push(std::chrono::steady_clock::now(), std::move(task)); }

TaskHandle RunLoop::asyncAfter(Millis delay, Task task) {
  return tasks_.push(std::chrono::steady_clock::now() + delay, std::move(task));
}

bool RunLoop::isCurrent() const { return owner_.load() == std::this_thread::get_id(); }

}  // namespace lumivane
