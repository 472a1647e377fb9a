// yamux sessions over real loopback TCP (and over Noise on TCP): concurrent streams
// both ways, back-pressure from a slow reader, pings, peers that break off, and a
// raw peer that breaks the protocol.

#include "networking/crypto/ed25519.h"
#include "networking/testing/loopback.h"
#include "networking/testing/yamux_frames.h"
#include "networking/transport/noise/noise_stream.h"
#include "networking/transport/yamux/frame.h"
#include "networking/transport/yamux/session.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <thread>

// GCC 12 (networking/README.md) reports a false -Wmismatched-new-delete on some Asio coroutine
// frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace asio = boost::asio;
using namespace networking::transport;
using namespace networking::transport::yamux;
using networking::Result;
using networking::testing::YamuxFrame;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Generous bound so that a hang fails the test instead of stalling the suite.
constexpr auto kTestDeadline = 60s;

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

asio::awaitable<Result<Bytes>> read_to_end(ByteStream& s) {
    Bytes out, buf(10000);
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + *n);
    }
}

// Serves every inbound stream by echoing it back until the session ends.
asio::awaitable<void> echo_server(std::shared_ptr<YamuxSession> session) {
    for (;;) {
        auto stream = co_await session->accept_stream();
        if (!stream) co_return;
        auto serve =
            [s = std::shared_ptr<ByteStream>(std::move(*stream))]() -> asio::awaitable<void> {
            auto data = co_await read_to_end(*s);
            if (!data) co_return;
            // Echo in uneven pieces.
            std::span<const std::uint8_t> rest(*data);
            while (!rest.empty()) {
                const std::size_t n = std::min<std::size_t>(rest.size(), 1 + rest.size() % 50000);
                if (!co_await s->write_all(rest.first(n))) co_return;
                rest = rest.subspan(n);
            }
            co_await s->shutdown_write();
        };
        asio::co_spawn(session->executor(), std::move(serve), asio::detached);
    }
}

// Opens a stream, sends `payload`, closes its side and checks the echo.
asio::awaitable<bool> echo_round(std::shared_ptr<YamuxSession> session, Bytes payload) {
    auto opened = co_await session->open_stream();
    if (!opened) co_return false;
    std::shared_ptr<ByteStream> s(std::move(*opened));
    auto send = [s, &payload]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await s->write_all(payload));
        EXPECT_TRUE(co_await s->shutdown_write());
    };
    asio::co_spawn(session->executor(), std::move(send), asio::detached);
    auto echoed = co_await read_to_end(*s);
    co_return echoed&&* echoed == payload;
}

// Both sides open streams at once and echo each other's; `threads` threads run the
// loop, so stream calls arrive from outside the sessions' strands. The echo servers
// accept off the strand, or (`accept_on_strand`) on it, as the swarm does.
void many_streams_both_ways_over_noise(int threads, bool accept_on_strand = false) {
    asio::io_context io;
    auto [dialer, listener] = networking::testing::loopback_stream_pair(io);
    auto id_a = networking::crypto::Ed25519Keypair::generate();
    auto id_b = networking::crypto::Ed25519Keypair::generate();
    constexpr int kStreamsPerSide = 16;
    std::atomic<int> good = 0, finished = 0;
    std::shared_ptr<YamuxSession> a, b;

    auto run_side = [&](ByteStreamPtr raw, const networking::crypto::Ed25519Keypair& id,
                        bool client, std::shared_ptr<YamuxSession>& out) -> asio::awaitable<void> {
        auto secured = co_await noise::noise_upgrade(std::move(raw), id, client);
        EXPECT_TRUE(secured);
        if (!secured) co_return;
        auto session = YamuxSession::create(std::move(secured->stream), client);
        out = session;
        session->start();
        const asio::any_io_executor serve_on =
            accept_on_strand ? session->executor() : asio::any_io_executor(io.get_executor());
        asio::co_spawn(serve_on, echo_server(session), asio::detached);
        for (int i = 0; i < kStreamsPerSide; ++i) {
            auto round = [&, session, i]() -> asio::awaitable<void> {
                const Bytes payload = random_bytes(150000 + 20000 * i, client ? i : 100 + i);
                if (co_await echo_round(session, payload)) ++good;
                if (++finished == 2 * kStreamsPerSide) {
                    a->close();
                    b->close();
                }
            };
            asio::co_spawn(io, std::move(round), asio::detached);
        }
    };
    asio::co_spawn(io, run_side(std::move(dialer), id_a, true, a), asio::detached);
    asio::co_spawn(io, run_side(std::move(listener), id_b, false, b), asio::detached);
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run_for(kTestDeadline); });
    io.run_for(kTestDeadline);
    for (auto& t : extra) t.join();
    EXPECT_EQ(finished, 2 * kStreamsPerSide);
    EXPECT_EQ(good, 2 * kStreamsPerSide);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->is_closed());
    EXPECT_TRUE(b->is_closed());
}

TEST(YamuxSession, ManyConcurrentStreamsBothWaysOverNoise) {
    many_streams_both_ways_over_noise(1);
}

TEST(YamuxSession, ManyConcurrentStreamsFromSeveralThreads) {
    many_streams_both_ways_over_noise(3);
}

TEST(YamuxSession, AcceptsOnItsOwnStrandFromSeveralThreads) {
    many_streams_both_ways_over_noise(3, true);
}

// A session runs on its connection's strand when the connection has one (the layers
// below it and the session then serialise on one strand), and on a new strand of the
// io_context's own executor type otherwise; its streams run there too.
TEST(YamuxSession, RunsOnItsConnectionsStrand) {
    asio::io_context io;
    auto [dialer, listener] = networking::testing::loopback_socket_pair(io);
    const asio::any_io_executor strand = asio::make_strand(io.get_executor());
    asio::ip::tcp::socket on_strand(strand);
    on_strand.assign(asio::ip::tcp::v4(), dialer.release());
    auto client = YamuxSession::create(std::make_unique<TcpStream>(std::move(on_strand)), true);
    auto server = YamuxSession::create(std::make_unique<TcpStream>(std::move(listener)), false);
    EXPECT_EQ(client->executor(), strand);
    EXPECT_NE(server->executor().target<asio::strand<asio::io_context::executor_type>>(), nullptr);
    EXPECT_NE(server->executor(), asio::any_io_executor(io.get_executor()));
    client->start();
    server->start();
    auto opened = asio::co_spawn(io, client->open_stream(), asio::use_future);
    auto accepted = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Result<ByteStreamPtr>> {
            auto stream = co_await client->open_stream();
            if (!stream) co_return std::unexpected(stream.error());
            const Bytes one{1};  // a named local (GCC 12, networking/README.md)
            EXPECT_TRUE(co_await (*stream)->write_all(one));
            co_return co_await server->accept_stream();
        },
        asio::use_future);
    const auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
    const auto end = std::chrono::steady_clock::now() + kTestDeadline;
    while (!(ready(opened) && ready(accepted)) && std::chrono::steady_clock::now() < end)
        io.run_for(10ms);
    ASSERT_TRUE(ready(opened) && ready(accepted));
    auto first = opened.get();
    auto second = accepted.get();
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->executor(), strand);
    EXPECT_EQ((*second)->executor(), server->executor());
    client->close();
    server->close();
    io.run_for(100ms);
}

struct TcpSessions {
    asio::io_context io;
    std::shared_ptr<YamuxSession> client, server;
    TcpSessions() {
        auto [dialer, listener] = networking::testing::loopback_stream_pair(io);
        client = YamuxSession::create(std::move(dialer), true);
        server = YamuxSession::create(std::move(listener), false);
        client->start();
        server->start();
    }
    // Runs the loop in small steps until `done` holds or the deadline passes.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            if (io.stopped()) io.restart();  // it stops whenever it runs out of work
            io.run_for(5ms);
        }
        return done();
    }
};

TEST(YamuxSession, SlowReaderHoldsTheWriterAtTheWindow) {
    TcpSessions t;
    const Bytes payload = random_bytes(4 << 20, 5);
    std::size_t accepted = 0;
    bool writer_done = false;
    ByteStreamPtr inbound;
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await t.client->open_stream();
            EXPECT_TRUE(s);
            if (!s) co_return;
            constexpr std::size_t kChunk = 16 * 1024;
            for (std::size_t off = 0; off < payload.size(); off += kChunk) {
                EXPECT_TRUE(co_await (*s)->write_all(std::span(payload).subspan(off, kChunk)));
                accepted += kChunk;
            }
            EXPECT_TRUE(co_await (*s)->shutdown_write());
            writer_done = true;
        },
        asio::detached);
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await t.server->accept_stream();
            EXPECT_TRUE(s);
            if (s) inbound = std::move(*s);
        },
        asio::detached);

    // Nobody reads: the writer gets exactly one window's worth through and stops.
    ASSERT_TRUE(t.run_until([&] { return accepted >= kInitialWindow && inbound; }));
    t.io.run_for(200ms);
    EXPECT_EQ(accepted, kInitialWindow);
    EXPECT_FALSE(writer_done);

    std::optional<Result<Bytes>> got;
    asio::co_spawn(
        t.io, [&]() -> asio::awaitable<void> { got = co_await read_to_end(*inbound); },
        asio::detached);
    ASSERT_TRUE(t.run_until([&] { return got.has_value(); }));
    EXPECT_TRUE(writer_done);
    ASSERT_TRUE(*got) << got->error().message;
    EXPECT_TRUE(**got == payload);
}

TEST(YamuxSession, PeerClosingWithGoAwayMidStreamFailsReadsAndAccept) {
    TcpSessions t;
    std::optional<Result<Bytes>> read_result;
    std::optional<Result<ByteStreamPtr>> next_accept;
    std::shared_ptr<ByteStream> opened;
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await t.client->open_stream();
            EXPECT_TRUE(s);
            if (!s) co_return;
            opened = std::move(*s);
            EXPECT_TRUE(co_await opened->write_all(random_bytes(100000, 6)));  // no FIN
        },
        asio::detached);
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await t.server->accept_stream();
            EXPECT_TRUE(s);
            if (!s) co_return;
            Bytes first(1000);
            EXPECT_TRUE(co_await (*s)->read_some(first));
            t.client->close();  // GoAway, then the connection closes
            read_result = co_await read_to_end(**s);
            next_accept = co_await t.server->accept_stream();
        },
        asio::detached);
    ASSERT_TRUE(t.run_until([&] { return next_accept.has_value(); }));
    ASSERT_TRUE(read_result);
    EXPECT_FALSE(*read_result) << "a stream without FIN must not look finished";
    EXPECT_FALSE(*next_accept);
    ASSERT_TRUE(t.run_until([&] { return t.server->is_closed() && t.client->is_closed(); }));

    std::optional<Result<void>> late_write;
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> { late_write = co_await opened->write_all(Bytes(10, 1)); },
        asio::detached);
    ASSERT_TRUE(t.run_until([&] { return late_write.has_value(); }));
    EXPECT_FALSE(*late_write);
}

// A hand-driven yamux peer on a raw socket.
struct RawPeer {
    ByteStream& s;
    networking::testing::YamuxFrameReader dec{};
    Bytes buf = Bytes(65536);
    std::span<const std::uint8_t> pending{};

    asio::awaitable<std::optional<YamuxFrame>> next() {
        for (;;) {
            while (!pending.empty()) {
                auto r = dec.decode(pending);
                EXPECT_TRUE(r);
                if (!r) co_return std::nullopt;
                if (*r) co_return std::move(**r);
            }
            auto n = co_await s.read_some(buf);
            if (!n || *n == 0) co_return std::nullopt;
            pending = std::span(buf).first(*n);
        }
    }
    asio::awaitable<void> send(Header h, const Bytes& body = {}) {
        if (h.type == FrameType::data) h.length = static_cast<std::uint32_t>(body.size());
        auto raw = encode_header(h);
        Bytes wire(raw.begin(), raw.end());
        wire.insert(wire.end(), body.begin(), body.end());
        EXPECT_TRUE(co_await s.write_all(wire));
    }
};

struct RawAgainstServer {
    asio::io_context io;
    ByteStreamPtr raw;
    std::shared_ptr<YamuxSession> server;
    RawAgainstServer() {
        auto [dialer, listener] = networking::testing::loopback_stream_pair(io);
        raw = std::move(dialer);
        server = YamuxSession::create(std::move(listener), false);
        server->start();
    }
};

TEST(YamuxSession, AnswersEveryPingAndAcksInboundStreams) {
    RawAgainstServer t;
    std::vector<YamuxFrame> seen;
    std::optional<Bytes> served;
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await t.server->accept_stream();
            EXPECT_TRUE(s);
            if (!s) co_return;
            Bytes buf(100);
            auto n = co_await (*s)->read_some(buf);
            EXPECT_TRUE(n);
            if (!n) co_return;
            served = Bytes(buf.begin(), buf.begin() + *n);
            const Bytes reply = {'w', 'o', 'r', 'l', 'd'};
            EXPECT_TRUE(co_await (*s)->write_all(reply));
        },
        asio::detached);
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
            RawPeer peer{*t.raw};
            co_await peer.send({FrameType::ping, flags::syn, 0, 0x1234});
            const Bytes hello = {'h', 'e', 'l', 'l',
                                 'o'};  // named: GCC 12 trips on braced lists in co_await
            co_await peer.send({FrameType::data, flags::syn, 1, 0}, hello);
            co_await peer.send({FrameType::ping, 0, 0, 5});
            co_await peer.send({FrameType::ping, flags::ack, 0, 77});  // a pong nobody asked for
            while (seen.size() < 5) {  // our four answers and the server's own round-trip Ping
                auto f = co_await peer.next();
                if (!f) break;
                seen.push_back(std::move(*f));
            }
            // Say goodbye and make sure nothing else (such as a stray pong) came first.
            co_await peer.send({FrameType::go_away, 0, 0, 0});
            t.raw->close();
        },
        asio::detached);
    t.io.run_for(kTestDeadline);
    // The server ends when the raw peer closes.
    EXPECT_TRUE(t.server->is_closed());

    ASSERT_EQ(served, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    std::map<std::pair<int, std::uint32_t>, YamuxFrame> by_kind;
    for (auto& f : seen) by_kind[{static_cast<int>(f.header.type), f.header.stream_id}] = f;
    ASSERT_EQ(seen.size(), 5u);
    std::vector<std::uint32_t> pongs;
    int probes = 0;
    for (auto& f : seen)
        if (f.header.type == FrameType::ping) {
            if (f.header.flags == flags::syn) {
                ++probes;  // the server measuring the round trip
                continue;
            }
            EXPECT_EQ(f.header.flags, flags::ack);
            pongs.push_back(f.header.length);
        }
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(pongs, (std::vector<std::uint32_t>{0x1234, 5}));
    // The first frame on stream 1 carries ACK; the data that follows does not.
    std::vector<YamuxFrame> stream1;
    for (auto& f : seen)
        if (f.header.stream_id == 1) stream1.push_back(f);
    ASSERT_EQ(stream1.size(), 2u);
    EXPECT_TRUE(stream1[0].header.has(flags::ack));
    EXPECT_EQ(stream1[1].header.type, FrameType::data);
    EXPECT_FALSE(stream1[1].header.has(flags::ack));
    EXPECT_EQ(stream1[1].body, (Bytes{'w', 'o', 'r', 'l', 'd'}));
}

TEST(YamuxSession, AbruptDisconnectFailsTheStreamNotEof) {
    RawAgainstServer t;
    std::optional<Bytes> first;
    std::optional<Result<std::size_t>> second;
    std::optional<Result<ByteStreamPtr>> next_accept;
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await t.server->accept_stream();
            EXPECT_TRUE(s);
            if (!s) co_return;
            Bytes buf(5000);
            auto n = co_await (*s)->read_some(buf);
            if (n) first = Bytes(buf.begin(), buf.begin() + *n);
            second = co_await (*s)->read_some(buf);
            next_accept = co_await t.server->accept_stream();
        },
        asio::detached);
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
            RawPeer peer{*t.raw};
            co_await peer.send({FrameType::data, flags::syn, 1, 0}, Bytes(1000, 4));
            co_await peer.next();  // our ACK
            t.raw->close();        // gone, no FIN, no GoAway
        },
        asio::detached);
    t.io.run_for(kTestDeadline);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Bytes(1000, 4));
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    ASSERT_TRUE(next_accept);
    EXPECT_FALSE(*next_accept);
    EXPECT_TRUE(t.server->is_closed());
}

TEST(YamuxSession, DataBeyondTheWindowGetsGoAwayAndClose) {
    RawAgainstServer t;
    std::vector<YamuxFrame> seen;
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
            RawPeer peer{*t.raw};
            co_await peer.send({FrameType::data, flags::syn, 1, 0}, Bytes(kInitialWindow, 1));
            co_await peer.send({FrameType::data, 0, 1, 0},
                               Bytes(100, 2));  // nobody read: no credit
            // Until EOF; the server's round-trip Ping aside.
            while (auto f = co_await peer.next())
                if (f->header.type != FrameType::ping) seen.push_back(std::move(*f));
        },
        asio::detached);
    t.io.run_for(kTestDeadline);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header, (Header{FrameType::window_update, flags::ack, 1, 0}));
    EXPECT_EQ(seen[1].header, (Header{FrameType::go_away, 0, 0,
                                      static_cast<std::uint32_t>(GoAwayCode::protocol_error)}));
    EXPECT_TRUE(t.server->is_closed());
}

}  // namespace
