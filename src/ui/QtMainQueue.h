#pragma once

#include <QObject>

#include "support/Queue.h"

namespace lumivane {

/// The main queue of the tray program: tasks run on the Qt event loop of the GUI thread.
/// Any thread may queue work.
class QtMainQueue final : public Queue {
 public:
  QtMainQueue();

  void async(Task task) override;
  TaskHandle asyncAfter(Millis delay, Task task) override;
  [[nodiscard]] bool isCurrent() const override;

 private:
  QObject context_;  // lives on the GUI thread; queued work dies with it
};

}  // namespace lumivane
