#include "desktop/core/health_client.h"

#include "desktop/core/http_status_line.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <optional>

namespace tavix::desktop {

namespace {

// One probe in flight: the socket, its deadline and what has arrived. Lives on the heap
// so the awaiter may move; the coroutine resumes through the event loop, never from
// inside one of the socket's signals, and the state dies with the coroutine frame
// (which a suspended QCoro task keeps alive until it finishes).
struct Probe {
    QTcpSocket socket;
    QTimer deadline;
    QObject context;  // receiver of every connection: disconnects them all on destruction
    QByteArray head;  // the start of the answer, at most one status line
    std::optional<int> status;
    std::coroutine_handle<> handle;
    bool finished = false;
    bool ready = false;

    void finish(bool isReady) {
        if (finished) return;
        finished = true;
        ready = isReady;
        deadline.stop();
        // Through the application object: resuming ends the frame that owns this probe,
        // so the call must not be delivered to anything inside it.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [h = handle] { h.resume(); }, Qt::QueuedConnection);
    }
    bool answeredReady() const { return status && *status >= 200 && *status <= 299; }

    void onData() {
        if (finished) return;
        if (status) {
            socket.readAll();  // the body is read and thrown away
            return;
        }
        head += socket.read(static_cast<qint64>(kMaxStatusLineBytes) - head.size());
        const auto parsed = parseStatusLine(std::string_view(head.constData(), head.size()));
        if (parsed) {
            status = *parsed;
            socket.readAll();
        } else if (parsed.error() != StatusLineError::incomplete) {
            finish(false);
        }
    }
};

class ProbeFinished {
public:
    ProbeFinished(const QUrl& url, std::chrono::milliseconds timeout, const CancellationToken& token)
        : m_probe(std::make_unique<Probe>()), m_url(url), m_timeout(timeout), m_token(token) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        Probe* probe = m_probe.get();
        probe->handle = handle;
        if (m_token.isCancelled() || m_url.scheme() != QLatin1String("http") || m_url.host().isEmpty()) {
            probe->finish(false);
            return;
        }
        QString target = m_url.path(QUrl::FullyEncoded);
        if (target.isEmpty()) target = QStringLiteral("/");
        if (m_url.hasQuery()) target += QLatin1Char('?') + m_url.query(QUrl::FullyEncoded);
        const QByteArray request = "GET " + target.toLatin1() + " HTTP/1.1\r\nHost: " +
                                   m_url.authority(QUrl::FullyEncoded).toLatin1() +
                                   "\r\nConnection: close\r\n\r\n";
        QObject* context = &probe->context;
        QObject::connect(&probe->socket, &QTcpSocket::connected, context,
                         [probe, request] { probe->socket.write(request); });
        QObject::connect(&probe->socket, &QTcpSocket::readyRead, context, [probe] { probe->onData(); });
        QObject::connect(&probe->socket, &QTcpSocket::disconnected, context, [probe] {
            probe->onData();
            probe->finish(probe->answeredReady());  // the whole answer is in
        });
        QObject::connect(&probe->socket, &QTcpSocket::errorOccurred, context,
                         [probe](QAbstractSocket::SocketError error) {
                             // A close after the answer is the normal end, reported by
                             // `disconnected`; anything else (refused, reset) is not ready.
                             if (error != QAbstractSocket::RemoteHostClosedError) probe->finish(false);
                         });
        QObject::connect(&probe->deadline, &QTimer::timeout, context, [probe] { probe->finish(false); });
        QObject::connect(m_token.state(), &detail::CancellationState::cancelRequested, context,
                         [probe] { probe->finish(false); });
        probe->deadline.setSingleShot(true);
        probe->deadline.setTimerType(Qt::PreciseTimer);
        probe->deadline.start(m_timeout);
        probe->socket.setProxy(QNetworkProxy::NoProxy);  // a loopback service: no proxy lookup
        probe->socket.connectToHost(m_url.host(), static_cast<quint16>(m_url.port(80)));
    }
    bool await_resume() const noexcept { return m_probe->ready; }

private:
    std::unique_ptr<Probe> m_probe;
    QUrl m_url;
    std::chrono::milliseconds m_timeout;
    CancellationToken m_token;
};

}  // namespace

QCoro::Task<bool> RuntimeHealthClient::isReady(QUrl url, CancellationToken token) const {
    co_return co_await ProbeFinished(url, kProbeTimeout, token);
}

}  // namespace tavix::desktop
