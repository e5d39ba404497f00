#include "support/SerialQueue.h"

#include <pthread.h>

#include <future>

namespace lumivane {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([tasks = tasks_] {
    while (auto task = tasks->next(true)) (*task)();
  });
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

void SerialQueue::sync(Task task) { runSync(*this, std::move(task)); }

bool SerialQueue::syncFor(Millis timeout, Task task) { return runSyncFor(*this, timeout, std::move(task)); }

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void runSync(Queue& queue, Task task) {
  std::promise<void> done;
  auto finished = done.get_future();
  queue.async([&] {
    task();
    done.set_value();
  });
  finished.wait();
}

bool runSyncFor(Queue& queue, Millis timeout, Task task) {
  // The task may outlive this call, so it owns everything it touches.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  queue.async([done, task = std::move(task)] {
    task();
    done->set_value();
  });
  return finished.wait_for(timeout) == std::future_status::ready;
}

}  // namespace lumivane
