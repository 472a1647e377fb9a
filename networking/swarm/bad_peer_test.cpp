// Hostile or broken peers against a listening node: each one loses only its own
// connection, with a logged reason; the node keeps serving good peers.
#include "networking/testing/bytes.h"
#include "networking/testing/log_capture.h"
#include "networking/testing/loopback.h"
#include "networking/testing/node.h"
#include "networking/transport/multistream/codec.h"
#include "networking/transport/multistream/negotiate.h"
#include "networking/transport/noise/noise_stream.h"
#include "networking/transport/pnet.h"
#include "networking/transport/stream_util.h"
#include "networking/transport/yamux/frame.h"
#include "networking/util/log.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <thread>

using namespace networking;
using namespace networking::swarm;
using namespace networking::testing;
using namespace networking::transport;
using namespace std::chrono_literals;

namespace {

const auto kLoopback = *multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");

// At debug: failed inbound upgrades after the first are logged there (see FailureSummary).
LogCapture* sink() {
    log_capture().set_level(log::Level::debug);
    return &log_capture();
}

crypto::ClusterKey cluster_key() {
    return crypto::preshared_key_for("bad-peers");
}

std::shared_ptr<Node> make_node(asio::io_context& io) {
    NodeOptions o;
    o.key = cluster_key();
    o.ping = false;
    return Node::create(io.get_executor(), crypto::Ed25519Keypair::generate(), o);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// The body on a strand of `io`, served by kTestThreads threads for at most `limit`.
template <typename F>
void run_threads(asio::io_context& io, F body, std::chrono::seconds limit) {
    auto fut = asio::co_spawn(asio::make_strand(io), body(), asio::use_future);
    std::vector<std::thread> extra;
    for (int i = 1; i < kTestThreads; ++i) extra.emplace_back([&io, limit] { io.run_for(limit); });
    io.run_for(limit);
    for (auto& t : extra) t.join();
    fut.get();
}

// On the stream's strand, where its watchdog runs.
asio::awaitable<bool> closed_on_strand(ByteStream& s, std::chrono::milliseconds limit) {
    bool closed = false;
    Deadline watchdog(s.executor(), limit, [&s] { s.close(); });
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) {
            closed = !watchdog.expired();
            break;
        }
    }
    co_return closed;
}

// Reads until the node closes the connection; true if that happens within `limit`.
asio::awaitable<bool> closed_by_node(ByteStream& s, std::chrono::milliseconds limit) {
    co_return co_await asio::co_spawn(s.executor(), closed_on_strand(s, limit),
                                      asio::use_awaitable);
}

// A bad peer: gets the listening address, does its damage, reports whether the node
// hung up on it in time.
using BadPeer = std::function<asio::awaitable<bool>(const multiaddr::Multiaddr&)>;

asio::awaitable<ByteStreamPtr> dial_raw(const multiaddr::Multiaddr& addr) {
    auto s = co_await tcp_dial(co_await asio::this_coro::executor, addr);
    if (!s) co_return nullptr;
    co_return std::move(*s);
}

// A bare TCP connection from a chosen loopback source address (127.0.0.0/8 is all ours).
asio::awaitable<ByteStreamPtr> dial_raw_from(const multiaddr::Multiaddr& addr, const char* source) {
    auto tcp = multiaddr::try_to_tcp_addr(addr);
    asio::ip::tcp::socket socket(asio::make_strand(co_await asio::this_coro::executor));
    boost::system::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket.bind({asio::ip::make_address(source), 0}, ec);
    if (ec || !tcp) co_return nullptr;
    auto [connected] =
        co_await socket.async_connect({tcp->ip, tcp->port}, asio::as_tuple(asio::use_awaitable));
    if (connected) co_return nullptr;
    co_return std::make_unique<TcpStream>(std::move(socket));
}

// Gets through pnet and Noise honestly and returns the Noise stream (and, through
// `raw_below`, the pnet stream beneath it for writing undecryptable frames).
asio::awaitable<ByteStreamPtr> secure_raw(const multiaddr::Multiaddr& addr,
                                          ByteStream** raw_below) {
    auto tcp = co_await dial_raw(addr);
    if (!tcp) co_return nullptr;
    auto pnet = co_await pnet_upgrade(std::move(tcp), cluster_key());
    if (!pnet) co_return nullptr;
    if (raw_below) *raw_below = pnet->get();
    auto sec = co_await multistream::select_dialer_lazy(std::move(*pnet), "/noise");
    if (!sec) co_return nullptr;
    auto identity = crypto::Ed25519Keypair::generate();
    auto noise = co_await noise::noise_upgrade(std::move(*sec), identity, true);
    if (!noise) co_return nullptr;
    co_return std::move(noise->stream);
}

struct Case {
    const char* name;
    const char* logged;  // part of the reason the node logs
    BadPeer peer;
};

std::vector<Case> quick_cases() {
    return {
        {"random bytes instead of a handshake", "inbound connection from",
         [](const multiaddr::Multiaddr& addr) -> asio::awaitable<bool> {
             auto s = co_await dial_raw(addr);
             if (!s) co_return false;
             co_await s->write_all(random_bytes(4096, 1));
             co_return co_await closed_by_node(*s, 5s);
         }},
        {"peer with another cluster key", "inbound connection from",
         [](const multiaddr::Multiaddr& addr) -> asio::awaitable<bool> {
             auto tcp = co_await dial_raw(addr);
             auto s = co_await pnet_upgrade(std::move(tcp), crypto::preshared_key_for("elsewhere"));
             if (!s) co_return false;
             std::vector<std::uint8_t> out;
             multistream::append_message(out, multistream::kHeader);
             multistream::append_message(out, "/noise");
             out.resize(out.size() + 32);  // Noise message 1
             co_await (*s)->write_all(out);
             co_return co_await closed_by_node(**s, 11s);
         }},
        {"over-long multistream line", "exceeds the limit",
         [](const multiaddr::Multiaddr& addr) -> asio::awaitable<bool> {
             auto tcp = co_await dial_raw(addr);
             auto s = co_await pnet_upgrade(std::move(tcp), cluster_key());
             if (!s) co_return false;
             std::vector<std::uint8_t> out;
             multistream::append_message(out, multistream::kHeader);
             multistream::append_message(out, "/" + std::string(5000, 'x'));
             co_await (*s)->write_all(out);
             co_return co_await closed_by_node(**s, 5s);
         }},
        {"Noise frame that fails to decrypt", "noise",
         [](const multiaddr::Multiaddr& addr) -> asio::awaitable<bool> {
             ByteStream* below = nullptr;
             auto s = co_await secure_raw(addr, &below);
             if (!s) co_return false;
             std::vector<std::uint8_t> frame{0x00, 0x30};
             auto junk = random_bytes(0x30, 2);
             frame.insert(frame.end(), junk.begin(), junk.end());
             co_await below->write_all(frame);
             co_return co_await closed_by_node(*s, 5s);
         }},
        {"yamux frame beyond the window", "yamux",
         [](const multiaddr::Multiaddr& addr) -> asio::awaitable<bool> {
             auto s = co_await secure_raw(addr, nullptr);
             if (!s) co_return false;
             auto mux = co_await multistream::select_dialer_lazy(std::move(s), "/yamux/1.0.0");
             if (!mux) co_return false;
             // Data+SYN carrying more than the 256 KiB every stream starts with.
             constexpr std::uint32_t kTooMuch = 256 * 1024 + 1;
             auto header =
                 yamux::encode_header({yamux::FrameType::data, yamux::flags::syn, 1, kTooMuch});
             std::vector<std::uint8_t> out(header.begin(), header.end());
             out.resize(out.size() + kTooMuch);
             co_await (*mux)->write_all(out);
             co_return co_await closed_by_node(**mux, 5s);
         }},
    };
}

}  // namespace

void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::size_t first_record = sink()->size();
    asio::io_context io;
    auto node = make_node(io);
    auto addr = node->listen(kLoopback);
    ASSERT_TRUE(addr);
    auto good = make_node(io);
    auto body = [&]() -> asio::awaitable<void> {
        const bool closed = co_await c.peer(*addr);
        EXPECT_TRUE(closed) << "the node did not hang up";
        // Give the node a moment to finish its bookkeeping.
        for (int i = 0; i < 50 && node->connection_count() + node->failed_inbound() == 0; ++i)
            co_await sleep_for(20ms);
        auto conn = co_await good->dial(multiaddr::Multiaddr(*addr).push_p2p(node->peer_id()));
        EXPECT_TRUE(conn);
        co_await sleep_for(50ms);
        EXPECT_EQ(node->connection_count(), 1u);  // only the good one
        node->stop();
        good->stop();
    };
    run_threads(io, body, 30s);
    EXPECT_TRUE(sink()->contains(c.logged, first_record)) << c.logged;
    sink()->dump(first_record);
}

// Garbage under another key may look like a long multistream line and then end only
// at the setup bound, so this case runs on its own.
constexpr std::string_view kOtherKeyCase = "peer with another cluster key";

TEST(BadPeers, EachLosesOnlyItsOwnConnection) {
    sink();
    for (const auto& c : quick_cases()) {
        if (c.name != kOtherKeyCase) run_case(c);
    }
}

TEST(BadPeers, PeerWithAnotherClusterKey) {
    sink();
    for (const auto& c : quick_cases()) {
        if (c.name == kOtherKeyCase) run_case(c);
    }
}

// 200 peers that connect and then stall at various points of the handshake: a good peer
// still connects at once, and every stalled one is closed by the setup bound.
TEST(BadPeers, TwoHundredStalledPeersDoNotBlockAGoodOne) {
    sink();
    asio::io_context io;
    auto node = make_node(io);
    // All of them come from 127.0.0.1 here: the per-source share has its own test.
    node->acceptor_options.max_pending_per_source = transport::kMaxPendingUpgrades;
    auto addr = node->listen(kLoopback);
    ASSERT_TRUE(addr);
    auto good = make_node(io);
    constexpr int kStalled = 200;
    auto closed = std::make_shared<int>(0);
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kStalled; ++i) {
            auto stall = [](multiaddr::Multiaddr a, int kind,
                            std::shared_ptr<int> count) -> asio::awaitable<void> {
                ByteStreamPtr s = co_await dial_raw(a);
                if (!s) co_return;
                if (kind >= 1) {  // sends its nonce, then nothing
                    auto p = co_await pnet_upgrade(std::move(s), cluster_key());
                    if (!p) co_return;
                    s = std::move(*p);
                }
                if (kind == 2) {  // proposes Noise and sends message 1, then nothing
                    std::vector<std::uint8_t> out;
                    multistream::append_message(out, multistream::kHeader);
                    multistream::append_message(out, "/noise");
                    out.push_back(0);
                    out.push_back(32);
                    auto e = random_bytes(32, 3);
                    out.insert(out.end(), e.begin(), e.end());
                    co_await s->write_all(out);
                }
                if (co_await closed_by_node(*s, 13s)) ++*count;
            };
            asio::co_spawn(ex, stall(*addr, i % 3, closed), asio::detached);
        }
        co_await sleep_for(200ms);
        const auto start = std::chrono::steady_clock::now();
        auto conn = co_await good->dial(multiaddr::Multiaddr(*addr).push_p2p(node->peer_id()));
        EXPECT_TRUE(conn);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        for (int i = 0; i < 140 && *closed < kStalled; ++i) co_await sleep_for(100ms);
        EXPECT_EQ(*closed, kStalled);
        // The node counts each failure once its outcome reaches it, a little after the
        // peer sees the close.
        for (int i = 0; i < 100 && node->failed_inbound() < static_cast<std::size_t>(kStalled); ++i)
            co_await sleep_for(50ms);
        EXPECT_EQ(node->failed_inbound(), static_cast<std::size_t>(kStalled));
        EXPECT_EQ(node->connection_count(), 1u);
        node->stop();
        good->stop();
    };
    const std::size_t first_record = sink()->size();
    run_threads(io, body, 40s);
    EXPECT_TRUE(sink()->contains("connection setup timed out", first_record));
    // Two hundred failures are one line at info, not two hundred.
    EXPECT_LE(sink()->count_at(log::Level::info, "inbound connection from", first_record), 1u);
    EXPECT_EQ(sink()->count_at(log::Level::debug, "inbound connection from", first_record) +
                  sink()->count_at(log::Level::info, "inbound connection from", first_record),
              static_cast<std::size_t>(kStalled));
}

// Dropping a node while 50 peers sit in its handshake: every one of them is hung up on at
// once (not at the 10 s setup bound), nothing crashes, and nothing is left behind (the
// ASan build checks for leaks when the process ends).
TEST(BadPeers, NodeDroppedWithFiftyUpgradesInFlight) {
    sink();
    asio::io_context io;
    auto node = make_node(io);
    node->acceptor_options.max_pending_per_source = transport::kMaxPendingUpgrades;
    auto addr = node->listen(kLoopback);
    ASSERT_TRUE(addr);
    constexpr std::size_t kInFlight = 50;
    auto body = [&]() -> asio::awaitable<void> {
        std::vector<ByteStreamPtr> stalled;
        for (std::size_t i = 0; i < kInFlight; ++i) {
            auto s = co_await dial_raw(*addr);
            EXPECT_TRUE(s);
            if (s) stalled.push_back(std::move(s));
        }
        for (int i = 0; i < 100 && node->pending_inbound() < kInFlight; ++i)
            co_await sleep_for(20ms);
        EXPECT_EQ(node->pending_inbound(), kInFlight);
        std::weak_ptr<Node> weak = node;
        node.reset();
        EXPECT_TRUE(weak.expired());
        const auto dropped = std::chrono::steady_clock::now();
        int closed = 0;
        for (auto& s : stalled) {
            if (co_await closed_by_node(*s, 3s)) ++closed;
        }
        EXPECT_EQ(closed, static_cast<int>(kInFlight));
        EXPECT_LT(std::chrono::steady_clock::now() - dropped, 3s);
    };
    run_threads(io, body, 30s);
}

// The in-upgrade bound: with the node's slots all taken by stalled peers, one more is
// closed at once; when a slot frees, a good peer gets in, and the listener serves on.
TEST(BadPeers, ConnectionsBeyondTheUpgradeBoundAreClosedAtOnce) {
    sink();
    asio::io_context io;
    auto node = make_node(io);
    constexpr std::size_t kBound = 8;
    node->acceptor_options.max_pending = kBound;
    auto addr = node->listen(kLoopback);
    ASSERT_TRUE(addr);
    auto good = make_node(io);
    auto body = [&]() -> asio::awaitable<void> {
        std::vector<ByteStreamPtr> stalled;
        for (std::size_t i = 0; i < kBound; ++i) stalled.push_back(co_await dial_raw(*addr));
        for (int i = 0; i < 100 && node->pending_inbound() < kBound; ++i) co_await sleep_for(20ms);
        EXPECT_EQ(node->pending_inbound(), kBound);
        // Over the bound: hung up on well before any setup bound.
        auto extra = co_await dial_raw(*addr);
        EXPECT_TRUE(extra);
        if (extra) {
            const bool closed = co_await closed_by_node(*extra, 2s);
            EXPECT_TRUE(closed);
        }
        EXPECT_EQ(node->refused_inbound(), 1u);
        // A good peer while the bound is full is refused too...
        const auto target = multiaddr::Multiaddr(*addr).push_p2p(node->peer_id());
        auto refused = co_await good->dial(target);
        EXPECT_FALSE(refused);
        // ...and gets in once a stalled peer goes away.
        stalled.front()->close();
        for (int i = 0; i < 100 && node->pending_inbound() >= kBound; ++i) co_await sleep_for(20ms);
        const auto start = std::chrono::steady_clock::now();
        auto conn = co_await good->dial(target);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        for (int i = 0; i < 50 && node->connection_count() == 0; ++i) co_await sleep_for(20ms);
        EXPECT_EQ(node->connection_count(), 1u);
        node->stop();
        good->stop();
    };
    run_threads(io, body, 30s);
}

// One source address holds at most its share of the upgrade slots; beyond it its new
// connections are closed at once while other sources are still served.
TEST(BadPeers, OneSourceHoldsOnlyItsShareOfTheUpgradeSlots) {
    sink();
    asio::io_context io;
    auto node = make_node(io);
    constexpr std::size_t kBound = 8, kShare = 3;
    node->acceptor_options.max_pending = kBound;
    node->acceptor_options.max_pending_per_source = kShare;
    auto addr = node->listen(kLoopback);
    ASSERT_TRUE(addr);
    auto body = [&]() -> asio::awaitable<void> {
        std::vector<ByteStreamPtr> stalled;
        for (std::size_t i = 0; i < kShare; ++i)
            stalled.push_back(co_await dial_raw_from(*addr, "127.0.0.1"));
        for (int i = 0; i < 100 && node->pending_inbound() < kShare; ++i) co_await sleep_for(20ms);
        EXPECT_EQ(node->pending_inbound(), kShare);
        auto over = co_await dial_raw_from(*addr, "127.0.0.1");
        EXPECT_TRUE(over);
        if (over) {
            const bool closed = co_await closed_by_node(*over, 2s);
            EXPECT_TRUE(closed);
        }
        EXPECT_EQ(node->refused_inbound(), 1u);
        // Another host still gets a slot.
        auto other = co_await dial_raw_from(*addr, "127.0.0.2");
        EXPECT_TRUE(other);
        for (int i = 0; i < 100 && node->pending_inbound() < kShare + 1; ++i)
            co_await sleep_for(20ms);
        EXPECT_EQ(node->pending_inbound(), kShare + 1);
        EXPECT_EQ(node->refused_inbound(), 1u);
        node->stop();
    };
    run_threads(io, body, 30s);
}

asio::awaitable<void> keep_outcome(asio::awaitable<Result<Connection>> op,
                                   std::shared_ptr<std::optional<Result<Connection>>> out) {
    auto r = co_await std::move(op);
    out->emplace(std::move(r));
}

// A transport dropped while its dial is in the handshake: the dial still ends (at its
// setup bound) with an error value, on memory the upgrade owns.
TEST(BadPeers, TransportDroppedWhileItsDialIsInFlight) {
    asio::io_context io;
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A listener that takes the connection and never says a word.
        auto listener = TcpListener::listen(ex, kLoopback);
        EXPECT_TRUE(listener);
        if (!listener) co_return;
        auto transport = tcp_transport_with_key(crypto::Ed25519Keypair::generate(), cluster_key());
        transport->set_setup_timeout(300ms);
        auto outcome = std::make_shared<std::optional<Result<Connection>>>();
        asio::co_spawn(ex, keep_outcome(transport->dial(ex, (*listener)->local_addr()), outcome),
                       asio::detached);
        auto silent = co_await (*listener)->accept();
        EXPECT_TRUE(silent);
        co_await sleep_for(50ms);  // the dial is now waiting in pnet
        transport.reset();
        for (int i = 0; i < 100 && !*outcome; ++i) co_await sleep_for(20ms);
        EXPECT_TRUE(outcome->has_value());
        if (!*outcome) co_return;
        const auto& result = **outcome;
        EXPECT_FALSE(result);
        if (!result) {
            EXPECT_EQ(result.error().kind, ErrorKind::timeout) << result.error().message;
        }
    };
    run_threads(io, body, 30s);
}
