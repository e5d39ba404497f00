#include "ui/QtMainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace lumivane {

QtMainQueue::QtMainQueue() = default;

void QtMainQueue::async(Task task) { QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection); }

TaskHandle QtMainQueue::asyncAfter(Millis delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Task guarded = [cancelled, task = std::move(task)] {
    if (!cancelled->load()) task();
  };
  if (delay <= Millis(0)) {
    // Due now: in line with the tasks queued before and after it (Qt refuses negative timers).
    async(std::move(guarded));
  } else if (isCurrent()) {
    QTimer::singleShot(std::chrono::milliseconds(delay), Qt::PreciseTimer, &context_, std::move(guarded));
  } else {
    // Timers belong to the thread that starts them, so the timer is started on the GUI thread.
    async([this, delay, guarded = std::move(guarded)]() mutable {
      QTimer::singleShot(std::chrono::milliseconds(delay), Qt::PreciseTimer, &context_, std::move(guarded));
    });
  }
  return TaskHandle(cancelled);
}

bool QtMainQueue::isCurrent() const { return QThread::currentThread() == context_.thread(); }

}  // namespace lumivane
