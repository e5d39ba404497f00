#include "ui/SingleInstance.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <sys/file.h>

namespace lumivane {

namespace {

constexpr int answerTimeoutMs = 2000;
// The running instance may have taken the lock but not yet be listening.
constexpr int startupGraceMs = 5000;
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

SingleInstance::Role SingleInstance::claim() {
  QByteArray lockPath = QFile::encodeName(path_ + ".lock");
  // O_NOFOLLOW: in a shared temp dir another user could plant a link here.
  lock_ = UniqueFd(::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_) return listen() ? Role::primary : Role::unguarded;
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    lock_.reset();
    return askRunningInstance() ? Role::secondary : Role::secondaryUnanswered;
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
  if (lock_) QLocalServer::removeServer(path_);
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
