#pragma once

#include <atomic>
#include <thread>

#include "support/Queue.h"
#include "support/TimedTasks.h"

namespace lumivane {

/// The main queue of the headless program and of tests that want a real one: `run` executes
/// tasks on the calling thread until `quit`. Any thread may queue work.
class RunLoop final : public Queue {
 public:
  RunLoop();

  /// Runs tasks on the calling thread until `quit`; that thread is the queue's thread meanwhile.
  void run();
  /// Makes `run` return after the task that is running now, and keeps later calls of `run` from
  /// waiting. Safe from any thread.
  void quit();

  void async(Task task) override;
  TaskHandle asyncAfter(Millis delay, Task task) override;
  [[nodiscard]] bool isCurrent() const override;

 private:
  TimedTasks tasks_;
  std::atomic<std::thread::id> owner_;
};

}  // namespace lumivane
