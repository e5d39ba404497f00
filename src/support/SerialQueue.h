#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "support/Queue.h"
#include "support/TimedTasks.h"

namespace lumivane {

/// A serial queue backed by one thread of its own, labelled with the queue's reverse-DNS name.
/// Delayed tasks are timed on the monotonic clock. Destruction drops the tasks that have not
/// started and joins the thread. The thread counts in `threadsRunning` while it runs.
class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;

  void async(Task task) override;
  TaskHandle asyncAfter(Millis delay, Task task) override;
  [[nodiscard]] bool isCurrent() const override;

 private:
  std::string label_;
  // Shared with the thread, so that a queue released from one of its own tasks stays valid
  // until that task has returned.
  std::shared_ptr<TimedTasks> tasks_ = std::make_shared<TimedTasks>();
  std::thread thread_;
};

}  // namespace lumivane
