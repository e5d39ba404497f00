#include "support/RunLoop.h"

#include "support/SerialQueue.h"

namespace lumivane {

RunLoop::RunLoop() : owner_(std::this_thread::get_id()) {}

void RunLoop::run() {
  owner_ = std::this_thread::get_id();
  while (auto task = tasks_.next(true)) (*task)();
}

void RunLoop::quit() { tasks_.close(); }

void RunLoop::drain() {
  owner_ = std::this_thread::get_id();
  while (auto task = tasks_.next(false)) (*task)();
}

void RunLoop::async(Task task) { tasks_.push(std::chrono::steady_clock::now(), std::move(task)); }

TaskHandle RunLoop::asyncAfter(Millis delay, Task task) {
  return tasks_.push(std::chrono::steady_clock::now() + delay, std::move(task));
}

void RunLoop::sync(Task task) {
  if (isCurrent()) {
    task();
    return;
  }
  runSync(*this, std::move(task));
}

bool RunLoop::syncFor(Millis timeout, Task task) {
  if (isCurrent()) {
    task();
    return true;
  }
  return runSyncFor(*this, timeout, std::move(task));
}

bool RunLoop::isCurrent() const { return owner_.load() == std::this_thread::get_id(); }

}  // namespace lumivane
