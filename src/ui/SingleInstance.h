#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace lumivane {

/// One tray program per user session: the first instance listens on a local socket in
/// `$XDG_RUNTIME_DIR`; a later one asks it to show its panel and then exits.
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(const QString& appID);
  ~SingleInstance() override;

  /// Asks a running instance to show its panel; true when one answered.
  bool signalRunningInstance();
  /// Starts listening (a stale socket of a dead instance is replaced). False when that fails;
  /// the program then runs without the guard.
  bool listen();

  [[nodiscard]] const QString& socketPath() const { return path_; }

 signals:
  void showRequested();

 private:
  QString path_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace lumivane
