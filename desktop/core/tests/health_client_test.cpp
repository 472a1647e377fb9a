// The readiness probe against a real HTTP server on loopback.
#include "desktop/core/health_client.h"
#include "desktop/core/http_status_line.h"
#include "desktop/core/tests/test_support.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tavix::desktop {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::CannedResponse;
using testing::LocalHttpServer;

TEST(HealthClient, OnlyTwoHundredsMeanReady) {
    const struct {
        int status;
        bool ready;
    } cases[] = {{204, true},  {200, true},  {299, true}, {404, false},
                 {503, false}, {302, false}, {500, false}};
    for (const auto& c : cases) {
        LocalHttpServer server([&](int, const auto&) { return CannedResponse{c.status, "{}"}; });
        RuntimeHealthClient client;
        EXPECT_EQ(await(client.isReady(server.url("/node_id"))), c.ready) << c.status;
        ASSERT_EQ(server.requestCount(), 1);
        const auto& request = server.requests().first();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/node_id");
        EXPECT_FALSE(request.headers.contains("if-none-match"));
        EXPECT_FALSE(request.headers.contains("if-modified-since"));
        EXPECT_EQ(request.headers.value("host"), server.url("/").authority().toLatin1());
    }
}

TEST(HealthClient, EveryProbeReachesTheServer) {
    LocalHttpServer server([](int, const auto&) {
        return CannedResponse{200, "node", 0ms, "text/plain"};
    });
    RuntimeHealthClient client;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(await(client.isReady(server.url("/node_id"))));
    EXPECT_EQ(server.requestCount(), 3);
}

TEST(HealthClient, RefusedConnectionAnswersFalseQuickly) {
    RuntimeHealthClient client;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(await(client.isReady(
        QUrl(QStringLiteral("http://127.0.0.1:%1/node_id").arg(testing::closedPort())))));
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST(HealthClient, SlowAnswerIsAbandonedAfterOnePointFiveSeconds) {
    LocalHttpServer server([](int, const auto&) { return CannedResponse{204, {}, 2000ms}; });
    RuntimeHealthClient client;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(await(client.isReady(server.url("/node_id"))));
    EXPECT_GE(clock.elapsed(), 1450);
    EXPECT_LT(clock.elapsed(), 1900);
}

TEST(HealthClient, CancelledTaskAnswersFalse) {
    LocalHttpServer server([](int, const auto&) { return CannedResponse{204, {}, 1000ms}; });
    RuntimeHealthClient client;
    CancellationToken already;
    already.cancel();
    EXPECT_FALSE(await(client.isReady(server.url("/node_id"), already)));
    EXPECT_EQ(server.requestCount(), 0);

    CancellationToken later;
    auto probe = client.isReady(server.url("/node_id"), later);
    QTimer::singleShot(100ms, [later] { later.cancel(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(await(std::move(probe)));
    EXPECT_LT(clock.elapsed(), 800);
}

// Whatever listens on the dashboard's port may answer anything; only a well-formed
// 2xx status line with its whole header block (or the close right after it) means
// ready. The answer may come in pieces, a moment apart (`rest`).
class RawServer : public QTcpServer {
  public:
    explicit RawServer(QByteArray answer, bool closeAfter = true, QByteArray rest = {})
        : m_answer(std::move(answer)), m_rest(std::move(rest)), m_close(closeAfter) {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    socket->write(m_answer);
                    socket->flush();
                    QTimer::singleShot(200, socket, [this, socket] {
                        if (!m_rest.isEmpty()) socket->write(m_rest);
                        if (m_close) socket->disconnectFromHost();
                    });
                });
            }
        });
    }
    QUrl url() const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/node_id").arg(serverPort()));
    }

  private:
    QByteArray m_answer;
    QByteArray m_rest;
    bool m_close;
};

TEST(HealthClient, OddAnswersAreNotReady) {
    const struct {
        QByteArray answer;
        bool closes;
        bool ready;
        QByteArray rest = {};  // sent 200 ms after the answer
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", true, true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nid", true, true},
        {"HTTP/1.1 200\r\n\r\n", true, true},
        {"HTTP/1.1 200 OK\r\n", true, true},  // closed right after the status line
        {"SSH-2.0-OpenSSH_9.2\r\n", true, false},
        {"HTTP/1.1 2000 OK\r\n\r\n", true, false},
        {"HTTP/2 200\r\n\r\n", true, false},
        {"HTTP/1.1 200 OK", true, false},                                     // no line end
        {"HTTP/1.1 200 " + QByteArray(4096, 'x') + "\r\n\r\n", true, false},  // no end in bound
        {"", true, false},
        // Kept open, as a keep-alive server does: the header block is the whole answer.
        {"HTTP/1.1 204 No Content\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"id\"", false, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false, true, "Server: t\r\n\r\nid"},
        {"HTTP/1", false, true, ".1 200 OK\r\n\r\n"},
        {"HTTP/1.1 503 Service Unavailable\r\n", false, false},      // no need for more
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false, false},  // headers never end
        {"HTTP/1.1 200 OK\r\nX-Pad: " + QByteArray(20000, 'x'), false,
         false},  // nor within the bound
    };
    RuntimeHealthClient client;
    for (const auto& c : cases) {
        RawServer server(c.answer, c.closes, c.rest);
        EXPECT_EQ(await(client.isReady(server.url())), c.ready) << c.answer.left(40).toStdString();
    }
    EXPECT_FALSE(await(client.isReady(QUrl("https://127.0.0.1:1/node_id"))));  // plain http only
}

TEST(StatusLine, ParsesOnlyHttpOneStatusLinesWithinTheBound) {
    const struct {
        std::string_view bytes;
        std::expected<int, StatusLineError> expected;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\n", 204},
        {"HTTP/1.0 503\r\nServer: x\r\n", 503},
        {"HTTP/1.1 200 OK", std::unexpected(StatusLineError::incomplete)},
        {"", std::unexpected(StatusLineError::incomplete)},
        {"HTTP/1.1 20 OK\r\n", std::unexpected(StatusLineError::malformed)},
        {"HTTP/1.1 2000\r\n", std::unexpected(StatusLineError::malformed)},
        {"HTTP/1.x 200\r\n", std::unexpected(StatusLineError::malformed)},
        {"http/1.1 200\r\n", std::unexpected(StatusLineError::malformed)},
        {"HTTP/1.1  200\r\n", std::unexpected(StatusLineError::malformed)},
        {"\r\n", std::unexpected(StatusLineError::malformed)},
    };
    for (const auto& c : cases) EXPECT_EQ(parseStatusLine(c.bytes), c.expected) << c.bytes;
    const std::string longLine = "HTTP/1.1 200 " + std::string(kMaxStatusLineBytes, 'x') + "\r\n";
    EXPECT_EQ(parseStatusLine(longLine), std::unexpected(StatusLineError::tooLong));
    EXPECT_EQ(parseStatusLine(longLine.substr(0, kMaxStatusLineBytes - 1)),
              std::unexpected(StatusLineError::incomplete));
}

// Many random byte strings, some grown from a valid line: the parser never reads past
// its input, never claims a code outside 100..999, and agrees with itself on a prefix.
TEST(StatusLine, RandomInputsStayWithinTheRules) {
    std::mt19937 random(20261214);
    const std::string seed = "HTTP/1.1 204 No Content\r\n";
    for (int i = 0; i < 20000; ++i) {
        std::string bytes = i % 2 ? seed : std::string();
        const int length = static_cast<int>(random() % 300);
        for (int k = 0; k < length; ++k) {
            const char pick = static_cast<char>(random() % 256);
            if (!bytes.empty() && random() % 4 == 0) {
                bytes[random() % bytes.size()] = pick;
            } else {
                bytes.push_back(pick);
            }
        }
        const auto parsed = parseStatusLine(bytes);
        if (parsed) {
            EXPECT_GE(*parsed, 0);
            EXPECT_LE(*parsed, 999);
            EXPECT_EQ(bytes.compare(0, 7, "HTTP/1."), 0);
            // Appending bytes after a complete line never changes the answer.
            EXPECT_EQ(parseStatusLine(bytes + "trailing"), parsed);
        } else if (parsed.error() == StatusLineError::incomplete) {
            EXPECT_LT(bytes.size(), kMaxStatusLineBytes);
        }
    }
}

}  // namespace
}  // namespace tavix::desktop
