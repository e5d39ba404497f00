#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <memory>
#include <string>

#include "support/InstanceLock.h"

class QLocalServer;

namespace lumivane {

/// One tray program per user session. The instance holding an exclusive lock on a file in
/// `$XDG_RUNTIME_DIR` is the running one and listens on a local socket beside it; a later
/// launch finds the lock taken, asks that instance to show its panel and exits.
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Role {
    /// This process holds the lock and listens for requests.
    primary,
    /// Another instance holds the lock and showed its panel when asked.
    secondary,
    /// Another instance holds the lock but did not answer in time.
    secondaryUnanswered,
    /// Neither lock nor socket could be set up; the program runs without the guard.
    unguarded,
  };

  explicit SingleInstance(const QString& appID);
  ~SingleInstance() override;

  /// Decides this process's role. A lock is released by the kernel when its holder dies, so a
  /// crashed instance never blocks the next launch. While the lock is held elsewhere, the
  /// launch asks for up to 8 s and takes the lock if it comes free meanwhile, so that a launch
  /// during another instance's quit ends up running.
  Role claim();

  [[nodiscard]] const QString& socketPath() const { return path_; }

 signals:
  void showRequested();

 private:
  bool askRunningInstance(const QDeadlineTimer& deadline);
  bool listen();

  QString path_;
  std::string lockPath_;
  InstanceLock lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace lumivane
