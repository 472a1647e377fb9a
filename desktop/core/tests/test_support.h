#pragma once
// Shared by the desktop tests: event-loop helpers, small shell-script runtimes, and a
// real HTTP(S) server on loopback with a certificate authority made on the spot.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace tavix::desktop::testing {

// Runs the event loop until `done` holds or `timeout` passes; answers `done()`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Runs the event loop for `duration`.
void spin(std::chrono::milliseconds duration);

template <typename T>
T await(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

// An executable /bin/sh script with `body` in `directory`; answers its path.
QString writeScript(const QString& directory, const QString& name, const QString& body);
QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& content);
// Is `pid` alive and not a zombie (it may belong to someone else's watcher)?
bool processAlive(qint64 pid);
// A loopback port nobody listens on (bound, then released).
quint16 closedPort();

// A certificate authority and a server certificate for 127.0.0.1 signed by it.
struct TestCertificates {
    QSslCertificate authority;
    QSslCertificate server;
    QSslKey serverKey;
    static TestCertificates generate();
};

struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
};

struct CannedResponse {
    int status = 200;
    QByteArray body;
    std::chrono::milliseconds delay{0};
    QByteArray contentType = "application/json";
};

// One request per connection, answered with what `respond` says for the n-th request
// (counting from 1). With certificates it speaks HTTPS.
class LocalHttpServer : public QTcpServer {
    Q_OBJECT
  public:
    using Responder = std::function<CannedResponse(int index, const RecordedRequest& request)>;

    explicit LocalHttpServer(Responder respond, std::optional<TestCertificates> tls = std::nullopt);
    QUrl url(const QString& path) const;
    const QList<RecordedRequest>& requests() const { return m_requests; }
    int requestCount() const { return static_cast<int>(m_requests.size()); }

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    void serve(QTcpSocket* socket);

    Responder m_respond;
    std::optional<TestCertificates> m_tls;
    QList<RecordedRequest> m_requests;
};

}  // namespace tavix::desktop::testing
