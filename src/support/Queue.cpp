#include "support/Queue.h"

#include <future>

namespace lumivane {

void Queue::sync(Task task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  async([&] {
    task();
    done.set_value();
  });
  finished.wait();
}

bool Queue::syncFor(Millis timeout, Task task) {
  if (isCurrent()) {
    task();
    return true;
  }
  // The task may outlive this call, so it owns everything it touches.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  async([done, task = std::move(task)] {
    task();
    done->set_value();
  });
  return finished.wait_for(timeout) == std::future_status::ready;
}

}  // namespace lumivane
