// What an idle connection holds while it waits for its peer: every layer's reader waits
// for readiness first and takes its receive buffer only once bytes are there, so a
// quiet connection lends no buffer to the layers below it. A spy under the layer tells
// what the reader waits in once the peer has nothing more to send.

#include "networking/protocols/ping.h"
#include "networking/testing/bytes.h"
#include "networking/testing/loopback.h"
#include "networking/testing/read_spy.h"
#include "networking/transport/multistream/negotiate.h"
#include "networking/transport/noise/noise_stream.h"
#include "networking/transport/upgrade.h"
#include "networking/transport/yamux/session.h"

// GCC 12 (networking/README.md) reports a false -Wmismatched-new-delete on some Asio coroutine
// frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <optional>
#include <string>
#include <tuple>

namespace {

using namespace networking;
using namespace networking::transport;
using networking::testing::Bytes;
using networking::testing::idle_wait;
using networking::testing::ReadSpy;
using networking::testing::run;
using networking::testing::tcp_pair;
using namespace boost::asio::experimental::awaitable_operators;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Runs `a` and `b` at once and hands back both results (each in an optional: the
// operator hands results over by default construction). Not a coroutine.
template <typename T>
asio::awaitable<std::tuple<std::optional<T>, std::optional<T>>> both(asio::awaitable<T> a,
                                                                     asio::awaitable<T> b) {
    auto wrap = [](asio::awaitable<T> x) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(x);
    };
    return wrap(std::move(a)) && wrap(std::move(b));
}

// Reads until `want` bytes have come (or the stream ends or fails).
asio::awaitable<Bytes> read_n(ByteStream& s, std::size_t want) {
    Bytes out, buf(256);
    while (out.size() < want) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
}

TEST(IdleRead, NoiseWaitsForTheNextFrameWithoutItsBuffer) {
    // Lent bytes and copied bytes: both ways of reading end in the same idle wait.
    for (bool lend : {true, false}) {
        SCOPED_TRACE(lend ? "read_view" : "read_some");
        run([lend]() -> asio::awaitable<void> {
            // Bound to one variable each (GCC 12, networking/README.md).
            auto ends = co_await tcp_pair();
            auto spy = std::make_unique<ReadSpy>(std::move(ends.first));
            auto state = spy->state();
            const auto id_a = crypto::Ed25519Keypair::generate();
            const auto id_b = crypto::Ed25519Keypair::generate();
            auto up = co_await both(noise::noise_upgrade(std::move(spy), id_a, true),
                                    noise::noise_upgrade(std::move(ends.second), id_b, false));
            auto& a = *std::get<0>(up);
            auto& b = *std::get<1>(up);
            if (!a || !b) {
                ADD_FAILURE() << "handshake failed";
                co_return;
            }
            const Bytes hello = bytes_of("hello");
            EXPECT_TRUE(co_await b->stream->write_all(hello));
            if (lend) {
                auto* source = a->stream->as_source();
                EXPECT_NE(source, nullptr);
                if (!source) co_return;
                auto got = co_await source->read_view();
                EXPECT_TRUE(got);
                if (got) {
                    EXPECT_EQ(Bytes(got->begin(), got->end()), hello);
                }
            } else {
                EXPECT_EQ(co_await read_n(*a->stream, hello.size()), hello);
            }
            // The next read waits for a frame that does not come.
            std::shared_ptr<ByteStream> reader(std::move(a->stream));
            // Its own frame owns the stream (a parameter, not a capture).
            auto next = [](std::shared_ptr<ByteStream> s) -> asio::awaitable<void> {
                Bytes buf(64);
                co_await s->read_some(buf);
            };
            asio::co_spawn(co_await asio::this_coro::executor, next(reader), asio::detached);
            EXPECT_EQ(co_await idle_wait(*state), ReadSpy::Waiting::readiness);
            EXPECT_EQ(state->lent.load(), 0u);
            reader->close();
            b->stream->close();
        });
    }
}

// What lies between TCP (where the spy sits) and a yamux session, dialer side first.
using Stack = std::function<asio::awaitable<std::pair<ByteStreamPtr, ByteStreamPtr>>(
    ByteStreamPtr dialed, ByteStreamPtr accepted)>;

asio::awaitable<std::pair<ByteStreamPtr, ByteStreamPtr>> bare(ByteStreamPtr d, ByteStreamPtr a) {
    co_return std::pair(std::move(d), std::move(a));
}

asio::awaitable<std::pair<ByteStreamPtr, ByteStreamPtr>> noise_only(ByteStreamPtr d,
                                                                    ByteStreamPtr a) {
    const auto id_a = crypto::Ed25519Keypair::generate();
    const auto id_b = crypto::Ed25519Keypair::generate();
    auto up = co_await both(noise::noise_upgrade(std::move(d), id_a, true),
                            noise::noise_upgrade(std::move(a), id_b, false));
    auto& x = *std::get<0>(up);
    auto& y = *std::get<1>(up);
    if (!x || !y) co_return std::pair(nullptr, nullptr);
    co_return std::pair(std::move(x->stream), std::move(y->stream));
}

// The whole upgrade: pnet, multistream-select, Noise, multistream-select.
asio::awaitable<std::pair<ByteStreamPtr, ByteStreamPtr>> upgraded(ByteStreamPtr d,
                                                                  ByteStreamPtr a) {
    crypto::ClusterKey key;
    key.fill(9);
    auto id_a = std::make_shared<const UpgradeCredentials>(crypto::Ed25519Keypair::generate(), key);
    auto id_b = std::make_shared<const UpgradeCredentials>(crypto::Ed25519Keypair::generate(), key);
    auto up = co_await both(secure_outbound(std::move(d), id_a, std::nullopt),
                            secure_inbound(std::move(a), id_b));
    auto& x = *std::get<0>(up);
    auto& y = *std::get<1>(up);
    if (!x || !y) co_return std::pair(nullptr, nullptr);
    // Both muxer streams lend what Noise decrypted: the session needs no buffer of its
    // own on either side, whatever multistream-select left wrapped around them.
    EXPECT_NE(x->stream->as_source(), nullptr);
    EXPECT_NE(y->stream->as_source(), nullptr);
    co_return std::pair(std::move(x->stream), std::move(y->stream));
}

TEST(IdleRead, YamuxSessionWaitsForTheNextFrameWithoutABuffer) {
    const std::pair<const char*, Stack> stacks[] = {
        {"tcp (a stream that lends nothing)", bare},
        {"noise", noise_only},
        {"pnet, multistream-select and noise", upgraded},
    };
    for (const auto& entry : stacks) {
        SCOPED_TRACE(entry.first);
        run([stack = entry.second]() -> asio::awaitable<void> {
            auto ends = co_await tcp_pair();
            auto spy_dialer = std::make_unique<ReadSpy>(std::move(ends.first));
            auto spy_listener = std::make_unique<ReadSpy>(std::move(ends.second));
            auto dialer_state = spy_dialer->state(), listener_state = spy_listener->state();
            auto streams = co_await stack(std::move(spy_dialer), std::move(spy_listener));
            if (!streams.first || !streams.second) {
                ADD_FAILURE() << "upgrade failed";
                co_return;
            }
            auto client = yamux::YamuxSession::create(std::move(streams.first), true);
            auto server = yamux::YamuxSession::create(std::move(streams.second), false);
            client->start();
            server->start();
            // Two questions and their answers. Each session pings the other as it starts;
            // the answers go out after those pings and their pongs, and the pong to the
            // server's ping leaves the client before its second question: once that
            // question and its answer are read, neither side has anything more coming.
            auto opened = co_await client->open_stream();
            EXPECT_TRUE(opened);
            if (!opened) co_return;
            std::optional<ByteStreamPtr> accepted_stream;
            const Bytes question = bytes_of("question"), reply = bytes_of("answer");
            for (int round = 0; round < 2; ++round) {
                EXPECT_TRUE(co_await (*opened)->write_all(question));
                if (!accepted_stream) {
                    auto a = co_await server->accept_stream();
                    EXPECT_TRUE(a);
                    if (!a) co_return;
                    accepted_stream = std::move(*a);
                }
                EXPECT_EQ(co_await read_n(**accepted_stream, question.size()), question);
                EXPECT_TRUE(co_await (*accepted_stream)->write_all(reply));
                EXPECT_EQ(co_await read_n(**opened, reply.size()), reply);
            }
            EXPECT_EQ(co_await idle_wait(*dialer_state), ReadSpy::Waiting::readiness);
            EXPECT_EQ(dialer_state->lent.load(), 0u);
            EXPECT_EQ(co_await idle_wait(*listener_state), ReadSpy::Waiting::readiness);
            EXPECT_EQ(listener_state->lent.load(), 0u);
            client->close();
            server->close();
        });
    }
}

// The ping responder waits for the next ping in a readiness wait: between pings it
// holds no read (nor the frames of one) on its stream.
TEST(IdleRead, PingResponderWaitsBetweenPingsWithoutARead) {
    run([]() -> asio::awaitable<void> {
        auto ends = co_await tcp_pair();
        auto spy = std::make_unique<ReadSpy>(std::move(ends.first));
        auto state = spy->state();
        asio::co_spawn(co_await asio::this_coro::executor,
                       protocols::ping_responder(std::move(spy)), asio::detached);
        for (int round = 0; round < 2; ++round) {
            auto rtt = co_await protocols::ping_once(*ends.second);
            EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().message);
        }
        EXPECT_EQ(co_await idle_wait(*state), ReadSpy::Waiting::readiness);
        EXPECT_EQ(state->lent.load(), 0u);
        // The responder still answers, and ends when the dialer closes its side.
        auto again = co_await protocols::ping_once(*ends.second);
        EXPECT_TRUE(again);
        EXPECT_TRUE(co_await ends.second->shutdown_write());
        Bytes rest(8);
        auto end = co_await ends.second->read_some(rest);
        EXPECT_TRUE(end && *end == 0) << "the responder finishes its side too";
        ends.second->close();
    });
}

}  // namespace
