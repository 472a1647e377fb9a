#include "desktop/core/health_client.h"

#include "desktop/core/http_status_line.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavix::desktop {

namespace {

// The status line and headers of a dashboard's answer are a few hundred bytes; a
// header block that has not ended by this many bytes is not an answer we wait for.
constexpr std::size_t kMaxResponseHeadBytes = 16 * 1024;

sockaddr_storage socketAddress(const QHostAddress& host, quint16 port, socklen_t* length) {
    sockaddr_storage storage{};
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&address->sin6_addr, bytes.c, sizeof bytes.c);
        *length = sizeof(sockaddr_in6);
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        address->sin_addr.s_addr = htonl(host.toIPv4Address());
        *length = sizeof(sockaddr_in);
    }
    return storage;
}

// One probe in flight, on a non-blocking socket of its own. On loopback the connection
// is usually made at once and the whole answer arrives in one read, so a probe costs
// the event loop one wake-up. Lives on the heap so the awaiter may move;
// the coroutine resumes through the event loop, never from inside a notifier's signal,
// and the state dies with the coroutine frame (which a suspended QCoro task keeps alive
// until it finishes).
struct Probe {
    int fd = -1;
    QByteArray request;
    QByteArray head;  // the start of the answer: status line and headers, bounded
    std::optional<int> status;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    QTimer deadline;
    QObject context;  // receiver of every connection: disconnects them all on destruction
    std::coroutine_handle<> handle;
    bool finished = false;
    bool ready = false;

    ~Probe() {
        readable.reset();
        writable.reset();
        if (fd >= 0) ::close(fd);
    }

    void finish(bool isReady) {
        if (finished) return;
        finished = true;
        ready = isReady;
        deadline.stop();
        if (readable) readable->setEnabled(false);
        if (writable) writable->setEnabled(false);
        // Through the application object: resuming ends the frame that owns this probe,
        // so the call must not be delivered to anything inside it.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [h = handle] { h.resume(); }, Qt::QueuedConnection);
    }

    void start(const QHostAddress& host, quint16 port) {
        socklen_t length = 0;
        const sockaddr_storage address = socketAddress(host, port, &length);
        fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return finish(false);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return send();
        if (errno != EINPROGRESS) return finish(false);
        writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        QObject::connect(writable.get(), &QSocketNotifier::activated, &context, [this] {
            writable->setEnabled(false);
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                return finish(false);
            send();
        });
    }

    void send() {
        // A few dozen bytes into an empty socket buffer: written whole or not at all.
        if (::send(fd, request.constData(), request.size(), MSG_NOSIGNAL) != request.size())
            return finish(false);
        readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(readable.get(), &QSocketNotifier::activated, &context,
                         [this] { receive(); });
    }

    void receive() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            // Closed before the header block ended: the status line alone decides (an
            // old server may end a short answer by closing).
            if (got == 0) return finish(status && isSuccess(*status));
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) finish(false);  // reset
                return;
            }
            const qsizetype room = static_cast<qsizetype>(kMaxResponseHeadBytes) - head.size();
            head.append(buffer, std::min<qsizetype>(got, room));
            if (!status) {
                const auto parsed =
                    parseStatusLine(std::string_view(head.constData(), head.size()));
                if (!parsed) {
                    if (parsed.error() != StatusLineError::incomplete) return finish(false);
                    continue;
                }
                status = *parsed;
                // Any other status already says "not ready"; nothing after it can change that.
                if (!isSuccess(*status)) return finish(false);
            }
            // A complete status line and header block is the whole answer to our
            // question: a server that keeps the connection open is not waited for.
            if (head.contains("\r\n\r\n")) return finish(true);
            if (head.size() >= static_cast<qsizetype>(kMaxResponseHeadBytes)) return finish(false);
        }
    }

    static bool isSuccess(int code) { return code >= 200 && code <= 299; }
};

class ProbeFinished {
  public:
    ProbeFinished(const QUrl& url, std::chrono::milliseconds timeout,
                  const CancellationToken& token)
        : m_probe(std::make_unique<Probe>()), m_url(url), m_timeout(timeout), m_token(token) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        Probe* probe = m_probe.get();
        probe->handle = handle;
        // The dashboard is addressed by number; a name would need a lookup we never do.
        const QHostAddress host(m_url.host());
        if (m_token.isCancelled() || m_url.scheme() != QLatin1String("http") || host.isNull()) {
            probe->finish(false);
            return;
        }
        QString target = m_url.path(QUrl::FullyEncoded);
        if (target.isEmpty()) target = QStringLiteral("/");
        if (m_url.hasQuery()) target += QLatin1Char('?') + m_url.query(QUrl::FullyEncoded);
        probe->request = "GET " + target.toLatin1() +
                         " HTTP/1.1\r\nHost: " + m_url.authority(QUrl::FullyEncoded).toLatin1() +
                         "\r\nConnection: close\r\n\r\n";
        QObject::connect(&probe->deadline, &QTimer::timeout, &probe->context,
                         [probe] { probe->finish(false); });
        QObject::connect(m_token.state(), &detail::CancellationState::cancelRequested,
                         &probe->context, [probe] { probe->finish(false); });
        probe->deadline.setSingleShot(true);
        probe->deadline.setTimerType(Qt::PreciseTimer);
        probe->deadline.start(m_timeout);
        probe->start(host, static_cast<quint16>(m_url.port(80)));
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
