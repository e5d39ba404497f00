#include "ui/SingleInstance.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace lumivane {

namespace {

constexpr int answerTimeoutMs = 2000;
// The running instance may have taken the lock but not yet be listening.
constexpr int startupGraceMs = 5000;
const QByteArray showCommand = "show\n";

}  // namespace

SingleInstance::SingleInstance(const QString& appID)
    : path_(QString::fromStdString(InstanceLock::runtimePath(appID.toStdString(), ".instance"))) {}

SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::claim() {
  switch (lock_.acquire(path_.toStdString() + ".lock")) {
    case InstanceLock::Outcome::heldElsewhere:
      return askRunningInstance() ? Role::secondary : Role::secondaryUnanswered;
    case InstanceLock::Outcome::acquired:
    case InstanceLock::Outcome::unavailable: break;
  }
  return listen() ? Role::primary : Role::unguarded;
}

bool SingleInstance::askRunningInstance() {
  QDeadlineTimer deadline(startupGraceMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (socket.waitForConnected(answerTimeoutMs)) {
      socket.write(showCommand);
      if (!socket.waitForBytesWritten(answerTimeoutMs)) return false;
      // The running instance answers once it has taken the request.
      return socket.waitForReadyRead(answerTimeoutMs) && socket.readAll().startsWith("ok");
    }
    QThread::msleep(100);
  }
  return false;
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
