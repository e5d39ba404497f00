#include "support/SerialQueue.h"

#include <pthread.h>

#include "support/Threads.h"

namespace lumivane {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  threadStarted();
  try {
    thread_ = std::thread([tasks = tasks_]() mutable {
      while (auto task = tasks->next()) (*task)();
      tasks.reset();
      threadEnded();  // the last the thread does with anything of the program's
    });
  } catch (...) {
    threadEnded();
    throw;
  }
  // Thread names hold 15 bytes; the tail of the reverse-DNS label is the telling part.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
  tasks_->close();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // released from one of its own tasks: a thread cannot join itself
  } else {
    thread_.join();
  }
}

void SerialQueue::async(Task task) { tasks_->push(std::chrono::steady_clock::now(), std::move(task)); }

TaskHandle SerialQueue::asyncAfter(Millis delay, Task task) {
  return tasks_->push(std::chrono::steady_clock::now() + delay, std::move(task));
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace lumivane
