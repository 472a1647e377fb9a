// The stores' suspension points: a task resumed by a sleep or an HTTP exchange may at
// once destroy what woke it (the token's owner, the HTTP session). Run under ASan too.
#include "desktop/core/async.h"
#include "desktop/core/tests/test_support.h"

#include <QTimer>

#include <optional>

#include <gtest/gtest.h>

namespace tavix::desktop {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::CannedResponse;
using testing::LocalHttpServer;

// What a store holds: the session its exchanges go through and the token that cancels them.
struct Owner {
    std::unique_ptr<QNetworkAccessManager> session = std::make_unique<QNetworkAccessManager>();
    CancellationToken token;
};

TEST(Async, SleepResumedByItsTimerOrItsTokenMayDestroyTheTokensOwner) {
    const struct {
        const char* name;
        std::chrono::milliseconds sleep;
        std::optional<std::chrono::milliseconds> cancelAfter;
        bool elapsed;
    } cases[] = {{"deadline", 20ms, std::nullopt, true},
                 {"cancel", 10s, 20ms, false},
                 {"cancelled", 10s, 0ms, false}};
    for (const auto& c : cases) {
        auto owner = std::make_unique<Owner>();
        if (c.cancelAfter == 0ms) owner->token.cancel();
        if (c.cancelAfter > 0ms) {
            QTimer::singleShot(*c.cancelAfter, [&] {
                if (owner) owner->token.cancel();
            });
        }
        const auto task = [&]() -> QCoro::Task<bool> {
            const bool elapsed = co_await sleepFor(c.sleep, owner->token);
            owner.reset();  // the last holder of the token the cancellation came through
            co_return elapsed;
        };
        EXPECT_EQ(await(task()), c.elapsed) << c.name;
        EXPECT_EQ(owner, nullptr) << c.name;
        testing::spin(30ms);  // a late timer or queued call would land here
    }
}

TEST(Async, ExchangeResumedByAnyEndMayDestroyItsSession) {
    LocalHttpServer server([](int index, const auto&) {
        return CannedResponse{200, "ok", index == 1 ? 0ms : 2s};  // all but the first are slow
    });
    const struct {
        const char* name;
        std::chrono::milliseconds timeout;
        bool cancel;
        bool timedOut, cancelled;
    } cases[] = {{"answer", 5s, false, false, false},
                 {"timeout", 100ms, false, true, false},
                 {"cancel", 5s, true, false, true}};
    for (const auto& c : cases) {
        auto owner = std::make_unique<Owner>();
        if (c.cancel) {
            QTimer::singleShot(50ms, [&] {
                if (owner) owner->token.cancel();
            });
        }
        const auto task = [&]() -> QCoro::Task<HttpResult> {
            HttpResult result =
                co_await httpGet(owner->session.get(), QNetworkRequest(server.url("/x")), c.timeout,
                                 owner->token, BodyLimit::atMost(16));
            owner.reset();  // the session, and the reply it still parents
            co_return result;
        };
        const HttpResult result = await(task());
        EXPECT_EQ(owner, nullptr) << c.name;
        EXPECT_EQ(result.timedOut, c.timedOut) << c.name;
        EXPECT_EQ(result.cancelled, c.cancelled) << c.name;
        if (!c.timedOut && !c.cancelled) {
            EXPECT_EQ(result.status, 200);
            EXPECT_EQ(result.body, "ok");
        }
        testing::spin(30ms);
    }
}

TEST(Async, SessionDestroyedDuringTheExchangeEndsItAsCancelled) {
    LocalHttpServer server([](int, const auto&) { return CannedResponse{200, "ok", 2s}; });
    auto owner = std::make_unique<Owner>();
    QTimer::singleShot(50ms, [&] { owner->session.reset(); });
    const HttpResult result = await(httpGet(owner->session.get(), QNetworkRequest(server.url("/x")),
                                            5s, owner->token, BodyLimit::atMost(16)));
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.status.has_value());
    testing::spin(30ms);
}

}  // namespace
}  // namespace tavix::desktop
