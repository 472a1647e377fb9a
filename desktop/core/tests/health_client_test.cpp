// The readiness probe against a real HTTP server on loopback.
#include "desktop/core/health_client.h"
#include "desktop/core/tests/test_support.h"

#include <QElapsedTimer>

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
    } cases[] = {{204, true}, {200, true}, {299, true}, {404, false}, {503, false}, {302, false}, {500, false}};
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
    EXPECT_FALSE(await(client.isReady(QUrl(QStringLiteral("http://127.0.0.1:%1/node_id").arg(testing::closedPort())))));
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

TEST(HealthClient, GoneSessionAnswersFalse) {
    auto* session = new QNetworkAccessManager;
    RuntimeHealthClient client(session);
    delete session;
    EXPECT_FALSE(await(client.isReady(QUrl("http://127.0.0.1:1/node_id"))));
}

}  // namespace
}  // namespace tavix::desktop
