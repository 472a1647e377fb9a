// Two or more of our nodes over loopback through the whole stack.
#include "networking/testing/node.h"
#include "networking/testing/loopback.h"
#include "networking/transport/stream_util.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <random>
#include <thread>

using namespace networking;
using namespace networking::swarm;
using namespace networking::testing;
using namespace std::chrono_literals;

namespace {

const auto kLoopback = *multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif

NodeOptions options_for(std::optional<std::string_view> ns) {
    NodeOptions o;
    o.key = crypto::preshared_key_for(ns);
    o.ping_config.interval = 100ms;
    return o;
}

std::shared_ptr<Node> make_node(asio::io_context& io, std::optional<std::string_view> ns) {
    return Node::create(io.get_executor(), crypto::Ed25519Keypair::generate(), options_for(ns));
}

multiaddr::Multiaddr with_peer(multiaddr::Multiaddr a, const crypto::PeerId& p) {
    return a.push_p2p(p);
}

// The body on a strand of `io`, which kTestThreads threads serve (as the shared runtime
// does) until every piece of work has ended.
template <typename F>
void run(asio::io_context& io, F body) {
    auto fut = asio::co_spawn(asio::make_strand(io), body(), asio::use_future);
    std::vector<std::thread> extra;
    for (int i = 1; i < networking::testing::kTestThreads; ++i)
        extra.emplace_back([&io] { io.run_for(60s); });
    io.run_for(60s);
    for (auto& t : extra) t.join();
    fut.get();
}

// Ping outcomes as a node reports them (on its strand), read by the test's coroutine.
struct PingLog {
    std::mutex mutex;
    std::vector<Error> failures;
    int successes = 0;
    std::string connection;

    auto recorder() {
        return [this](const std::string& id, const protocols::PingOutcome& out) {
            std::lock_guard lock(mutex);
            connection = id;
            if (out)
                ++successes;
            else
                failures.push_back(out.error());
        };
    }
    int success_count() {
        std::lock_guard lock(mutex);
        return successes;
    }
    std::vector<Error> failure_list() {
        std::lock_guard lock(mutex);
        return failures;
    }
    std::string last_connection() {
        std::lock_guard lock(mutex);
        return connection;
    }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Sends `data` on an echo stream while reading the echo; true when it comes back intact.
asio::awaitable<bool> echo_roundtrip(std::shared_ptr<const Connection> conn,
                                     std::vector<std::uint8_t> data) {
    auto s = co_await transport::open_protocol_stream(*conn->muxer, kEchoProtocol);
    if (!s) co_return false;
    auto& stream = **s;
    auto writer = [](transport::ByteStream& st,
                     const std::vector<std::uint8_t>& d) -> asio::awaitable<void> {
        std::size_t off = 0;
        while (off < d.size()) {
            const std::size_t n = std::min<std::size_t>(d.size() - off, 50000);
            if (!co_await st.write_all(std::span(d.data() + off, n))) co_return;
            off += n;
        }
        co_await st.shutdown_write();
    };
    asio::co_spawn(co_await asio::this_coro::executor, writer(stream, data), asio::detached);
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(40000);
    for (;;) {
        auto n = co_await stream.read_some(buf);
        if (!n) co_return false;
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return got == data;
}

}  // namespace

TEST(TransportEndToEnd, SameNamespaceConnectsPingsAndCarriesManyStreams) {
    asio::io_context io;
    auto a = make_node(io, "alpha"), b = make_node(io, "alpha");
    PingLog pings_a, pings_b;
    a->on_ping = pings_a.recorder();
    b->on_ping = pings_b.recorder();
    auto addr = a->listen(kLoopback);
    ASSERT_TRUE(addr);
    run(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await b->dial(with_peer(*addr, a->peer_id()));
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
        if (!conn) co_return;
        EXPECT_EQ((*conn)->remote_peer, a->peer_id());
        // Many concurrent streams, each its own data, both directions at once.
        constexpr int kStreams = 64;
        auto results = std::make_shared<std::vector<int>>(kStreams, -1);
        for (int i = 0; i < kStreams; ++i) {
            auto one = [](std::shared_ptr<const Connection> c, std::vector<std::uint8_t> d,
                          std::shared_ptr<std::vector<int>> out, int idx) -> asio::awaitable<void> {
                (*out)[idx] = (co_await echo_roundtrip(c, std::move(d))) ? 1 : 0;
            };
            const std::size_t size = 1000 + static_cast<std::size_t>(i) * 9000;
            asio::co_spawn(co_await asio::this_coro::executor,
                           one(*conn, pattern(size, static_cast<std::uint32_t>(i)), results, i),
                           asio::detached);
        }
        // One large transfer, several windows' worth.
        const bool big = co_await echo_roundtrip(*conn, pattern(6 << 20, 99));
        EXPECT_TRUE(big);
        for (int waited = 0; waited < 200 && std::count(results->begin(), results->end(), -1) > 0;
             ++waited)
            co_await sleep_for(50ms);
        EXPECT_EQ(std::count(results->begin(), results->end(), 1), kStreams);
        co_await sleep_for(300ms);  // a few ping intervals
        EXPECT_GE(pings_a.success_count(), 2);
        EXPECT_GE(pings_b.success_count(), 2);
        if (!kInstrumented) {
            // Instrumented builds on a loaded machine run the bulk transfer above 10-40x
            // slower, long enough for a ping to meet its 5 s deadline now and then.
            for (const auto& f : pings_a.failure_list()) ADD_FAILURE() << f.message;
            for (const auto& f : pings_b.failure_list()) ADD_FAILURE() << f.message;
        }
        EXPECT_EQ(a->connection_count(), 1u);
        a->stop();
        b->stop();
    });
}

// Nodes of different clusters never connect; each side fails well inside the setup
// bound and goes on serving its own cluster.
TEST(TransportEndToEnd, DifferentClusterKeysNeverConnect) {
    struct Case {
        std::optional<std::string_view> listener, dialer;
    };
    for (const auto& c : {Case{"alpha", "beta"}, Case{std::nullopt, ""}, Case{"", std::nullopt}}) {
        asio::io_context io;
        auto a = make_node(io, c.listener), b = make_node(io, c.dialer);
        auto addr = a->listen(kLoopback);
        ASSERT_TRUE(addr);
        auto b_addr = b->listen(kLoopback);
        ASSERT_TRUE(b_addr);
        run(io, [&]() -> asio::awaitable<void> {
            const auto start = std::chrono::steady_clock::now();
            auto conn = co_await b->dial(*addr);
            EXPECT_FALSE(conn);
            EXPECT_LT(std::chrono::steady_clock::now() - start,
                      transport::kConnectionSetupTimeout + 1s);
            for (int i = 0; i < 100 && a->failed_inbound() == 0; ++i) co_await sleep_for(100ms);
            EXPECT_EQ(a->failed_inbound(), 1u);
            EXPECT_EQ(a->connection_count(), 0u);
            EXPECT_EQ(b->connection_count(), 0u);
            // Both still accept their own cluster.
            auto a2 = make_node(io, c.listener), b2 = make_node(io, c.dialer);
            auto ok_a = co_await a2->dial(*addr);
            auto ok_b = co_await b2->dial(*b_addr);
            EXPECT_TRUE(ok_a);
            EXPECT_TRUE(ok_b);
            for (auto& n : {a, b, a2, b2}) n->stop();
        });
    }
}

TEST(TransportEndToEnd, DialFailuresAreValues) {
    asio::io_context io;
    auto a = make_node(io, "alpha"), b = make_node(io, "alpha");
    auto addr = a->listen(kLoopback);
    ASSERT_TRUE(addr);
    run(io, [&]() -> asio::awaitable<void> {
        // A /p2p/ component naming someone else fails after authentication.
        const auto stranger =
            crypto::PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
        auto wrong = co_await b->dial(with_peer(*addr, stranger));
        EXPECT_FALSE(wrong);
        if (!wrong) {
            EXPECT_EQ(wrong.error().kind, ErrorKind::protocol) << wrong.error().message;
        }
        // No name resolution.
        auto dns = co_await b->dial(*multiaddr::Multiaddr::parse("/dns4/localhost/tcp/1"));
        EXPECT_FALSE(dns);
        if (!dns) {
            EXPECT_EQ(dns.error().kind, ErrorKind::unsupported) << dns.error().message;
        }
        auto right = co_await b->dial(with_peer(*addr, a->peer_id()));
        EXPECT_TRUE(right);
        a->stop();
        b->stop();
    });
}

// Ping outcomes are reported per connection: a peer without the protocol and a peer that
// takes the stream but never answers both show up as failures of that connection.
TEST(TransportEndToEnd, PingFailuresAreReportedPerConnection) {
    struct Case {
        const char* name;
        bool answer_silently;  // false: the protocol is not offered at all
        ErrorKind reason;
    };
    for (const auto& c : {Case{"unsupported", false, ErrorKind::unsupported},
                          Case{"silent", true, ErrorKind::timeout}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        const auto key = crypto::preshared_key_for("alpha");
        // A bare listener whose router offers only what the case says.
        auto transport = transport::tcp_transport_with_key(crypto::Ed25519Keypair::generate(), key);
        auto listener = transport->listen(io.get_executor(), kLoopback);
        ASSERT_TRUE(listener);
        auto router = std::make_shared<swarm::StreamRouter>();
        if (c.answer_silently) {
            router->add(protocols::kPingProtocol,
                        [](transport::ByteStreamPtr s,
                           std::shared_ptr<const Connection>) -> asio::awaitable<void> {
                            std::vector<std::uint8_t> buf(64);
                            for (;;) {  // swallow pings, answer nothing
                                auto n = co_await s->read_some(buf);
                                if (!n || *n == 0) break;
                            }
                        });
        }
        NodeOptions o = options_for("alpha");
        o.ping_config.timeout = 300ms;
        auto pinger = Node::create(io.get_executor(), crypto::Ed25519Keypair::generate(), o);
        PingLog pings;
        pinger->on_ping = pings.recorder();
        run(io, [&]() -> asio::awaitable<void> {
            auto serve = [](std::shared_ptr<transport::Transport> t,
                            std::unique_ptr<transport::TcpListener>& l,
                            std::shared_ptr<swarm::StreamRouter> r) -> asio::awaitable<void> {
                auto acc = co_await l->accept();
                if (!acc) co_return;
                auto conn = co_await t->upgrade_inbound(std::move(*acc));
                if (!conn) co_return;
                auto shared = std::make_shared<const Connection>(std::move(*conn));
                co_await swarm::StreamRouter::serve(r, shared);
            };
            asio::co_spawn(co_await asio::this_coro::executor, serve(transport, *listener, router),
                           asio::detached);
            auto conn = co_await pinger->dial((*listener)->local_addr());
            EXPECT_TRUE(conn);
            for (int i = 0; i < 60 && pings.failure_list().size() < 2; ++i)
                co_await sleep_for(50ms);
            EXPECT_EQ(pings.success_count(), 0);
            const auto failures = pings.failure_list();
            EXPECT_GE(failures.size(), 2u);  // reported every time, not once
            for (const auto& f : failures) EXPECT_EQ(f.kind, c.reason) << f.message;
            if (conn) {
                EXPECT_EQ(pings.last_connection(), (*conn)->id);
            }
            pinger->stop();
            (*listener)->close();
            if (conn) (*conn)->muxer->close();
        });
    }
}

// A peer that takes the ping stream and then says nothing, not even multistream-select's
// answer: the failure is reported at the ping timeout (5 s), which covers opening and
// negotiating the stream as well as the round trip, not at the 10 s bound of stream
// negotiation.
TEST(TransportEndToEnd, PingTimeoutCoversOpeningTheStream) {
    asio::io_context io;
    const auto key = crypto::preshared_key_for("alpha");
    auto transport = transport::tcp_transport_with_key(crypto::Ed25519Keypair::generate(), key);
    auto listener = transport->listen(io.get_executor(), kLoopback);
    ASSERT_TRUE(listener);
    auto pinger =
        Node::create(io.get_executor(), crypto::Ed25519Keypair::generate(), options_for("alpha"));
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> first_failure;
    std::optional<Error> reason;
    pinger->on_ping = [&](const std::string&, const protocols::PingOutcome& out) {
        std::lock_guard lock(mutex);
        if (!out && !first_failure) {
            first_failure = std::chrono::steady_clock::now();
            reason = out.error();
        }
    };
    run(io, [&]() -> asio::awaitable<void> {
        // Accepts streams and holds them without reading or writing a byte.
        auto silent = [](std::shared_ptr<transport::Transport> t,
                         std::unique_ptr<transport::TcpListener>& l) -> asio::awaitable<void> {
            auto acc = co_await l->accept();
            if (!acc) co_return;
            auto conn = co_await t->upgrade_inbound(std::move(*acc));
            if (!conn) co_return;
            std::vector<transport::ByteStreamPtr> held;
            for (;;) {
                auto s = co_await conn->muxer->accept_stream();
                if (!s) break;
                held.push_back(std::move(*s));
            }
        };
        asio::co_spawn(co_await asio::this_coro::executor, silent(transport, *listener),
                       asio::detached);
        const auto start = std::chrono::steady_clock::now();
        auto conn = co_await pinger->dial((*listener)->local_addr());
        EXPECT_TRUE(conn);
        for (int i = 0; i < 160; ++i) {
            {
                std::lock_guard lock(mutex);
                if (first_failure) break;
            }
            co_await sleep_for(50ms);
        }
        {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(first_failure.has_value());
            if (first_failure) {
                const auto took = *first_failure - start;
                EXPECT_GE(took, protocols::kPingTimeout - 500ms);
                EXPECT_LE(took, protocols::kPingTimeout + 500ms);
                EXPECT_EQ(reason->kind, ErrorKind::timeout) << reason->message;
            }
        }
        pinger->stop();
        (*listener)->close();
        if (conn) (*conn)->muxer->close();
    });
}

// The process-wide cluster key is read at the first connection, not when the node (and
// its transport) is built: a namespace set in between is the one in force. Run in a
// child process of its own, where the key has not been read yet.
TEST(TransportEndToEnd, ProcessClusterKeyIsReadAtTheFirstConnection) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv(crypto::kNamespaceVariable);
            asio::io_context io;
            // Built while no namespace is set...
            auto lazy = Node::create(io.get_executor(), crypto::Ed25519Keypair::generate(),
                                     default_options());
            auto addr = lazy->listen(kLoopback);
            // ...connected after one is.
            ::setenv(crypto::kNamespaceVariable, "set-late", 1);
            auto dialer = make_node(io, "set-late");
            bool connected = false;
            auto body = [&]() -> asio::awaitable<void> {  // named: it must outlive its coroutine
                auto conn = co_await dialer->dial(*addr);
                connected = conn.has_value();
                lazy->stop();
                dialer->stop();
            };
            auto fut = asio::co_spawn(io, body(), asio::use_future);
            io.run_for(20s);
            std::_Exit(addr && connected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
