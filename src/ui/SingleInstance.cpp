#include "ui/SingleInstance.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <algorithm>

namespace lumivane {

namespace {

constexpr int answerTimeoutMs = 2000;
// A starting instance may hold the lock before it listens, and a quitting one still holds it
// while it no longer answers (its shutdown steps take a few seconds at most).
constexpr int claimGraceMs = 8000;
const QByteArray showCommand = "show\n";

}  // namespace

SingleInstance::SingleInstance(const QString& appID)
    : path_(QString::fromStdString(InstanceLock::runtimePath(appID.toStdString(), ".instance"))),
      lockPath_(InstanceLock::lockPath(appID.toStdString())) {}

SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::claim() {
  if (lock_.acquire(lockPath_) == InstanceLock::Outcome::heldElsewhere) {
    QDeadlineTimer deadline(claimGraceMs);
    for (;;) {
      if (askRunningInstance(deadline)) return Role::secondary;
      // Once an instance that was quitting has gone, this launch takes its place.
      if (lock_.acquire(lockPath_) != InstanceLock::Outcome::heldElsewhere) break;
      if (deadline.hasExpired()) return Role::secondaryUnanswered;
      QThread::msleep(100);
    }
  }
  return listen() ? Role::primary : Role::unguarded;
}

bool SingleInstance::askRunningInstance(const QDeadlineTimer& deadline) {
  const int wait = static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, answerTimeoutMs));
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(wait)) return false;
  socket.write(showCommand);
  if (!socket.waitForBytesWritten(answerTimeoutMs)) return false;
  // The running instance answers once it has taken the request.
  return socket.waitForReadyRead(answerTimeoutMs) && socket.readAll().startsWith("ok");
}

bool SingleInstance::listen() {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Whoever holds the lock owns the socket name, so a file left here is a dead instance's.
  if (lock_.held()) QLocalServer::removeServer(path_);
  if (!server_->listen(path_)) return false;
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      connect(client, &QLocalSocket::readyRead, this, [this, client] {
        if (!client->readAll().startsWith(showCommand.trimmed())) return;
        client->write("ok\n");
        client->flush();
        emit showRequested();
      });
    }
  });
  return true;
}

}  // namespace lumivane
