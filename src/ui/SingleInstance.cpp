#include "ui/SingleInstance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace lumivane {

namespace {

constexpr int answerTimeoutMs = 2000;
const QByteArray showCommand = "show\n";

QString instanceSocketPath(const QString& appID) {
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.startsWith('/')) return runtime + '/' + appID + ".instance";
  // Without a runtime directory the socket goes to the temp dir, named per user.
  return QDir::tempPath() + '/' + appID + '-' + QString::number(::getuid()) + ".instance";
}

}  // namespace

SingleInstance::SingleInstance(const QString& appID) : path_(instanceSocketPath(appID)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::signalRunningInstance() {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(answerTimeoutMs)) return false;
  socket.write(showCommand);
  if (!socket.waitForBytesWritten(answerTimeoutMs)) return false;
  // The first instance answers once it has taken the request.
  return socket.waitForReadyRead(answerTimeoutMs) && socket.readAll().startsWith("ok");
}

bool SingleInstance::listen() {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path_)) {
    // Nobody answered above, so a socket file left here belongs to a dead instance.
    QLocalServer::removeServer(path_);
    if (!server_->listen(path_)) return false;
  }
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
