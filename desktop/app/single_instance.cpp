#include "desktop/app/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <unistd.h>

namespace tavix::desktop::ui {

namespace {
// What a second launch sends; anything else on the socket is ignored.
constexpr char kActivate[] = "activate\n";
// Longest line read from a client: a local peer gets no more of our memory than this.
constexpr qint64 kMaxMessageBytes = 64;
constexpr int kConnectTimeoutMs = 1000;
}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), m_socketPath(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
    if (m_server) m_server->close();  // removes the socket file
}

QString SingleInstance::defaultSocketPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return runtime + QStringLiteral("/tavix-desktop.socket");
    return QDir::tempPath() + QStringLiteral("/tavix-desktop-%1.socket").arg(::getuid());
}

bool SingleInstance::notifyRunningInstance() {
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
    socket.write(kActivate);
    socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::claim() {
    if (m_server) return true;
    // Two launches at once must not both decide they are first: the lock orders them.
    QLockFile lock(m_socketPath + QStringLiteral(".lock"));
    lock.tryLock(2 * kConnectTimeoutMs);
    if (notifyRunningInstance()) return false;
    // Nobody answers: a socket file left by a crashed instance is stale.
    QLocalServer::removeServer(m_socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        // Still the only instance we know of; run without the single-instance guard.
        qWarning("tavix-desktop: cannot listen on %s: %s", qPrintable(m_socketPath),
                 qPrintable(m_server->errorString()));
        return true;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = m_server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, client, [this, client] {
                if (!client->canReadLine() && client->bytesAvailable() < kMaxMessageBytes) return;
                const QByteArray line = client->readLine(kMaxMessageBytes);
                client->disconnectFromServer();
                if (line == kActivate) emit activationRequested();
            });
        }
    });
    return true;
}

}  // namespace tavix::desktop::ui
