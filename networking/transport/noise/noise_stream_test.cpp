// The Noise layer over real loopback TCP sockets: handshake, bulk transfer both
// ways, bytes that arrive with the last handshake message, and misbehaving peers.

#include "networking/transport/noise/noise_stream.h"
#include "networking/testing/bytes.h"
#include "networking/testing/loopback.h"
#include "networking/transport/noise/framing.h"
#include "networking/transport/noise/handshake.h"

#include <boost/asio/co_spawn.hpp>

// GCC 12 (networking/README.md) reports a false -Wmismatched-new-delete on some Asio coroutine
// frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <random>

namespace {

namespace asio = boost::asio;
using namespace networking::transport;
using namespace networking::transport::noise;
using networking::Result;
using networking::crypto::Ed25519Keypair;
using networking::crypto::PeerId;
using networking::testing::Bytes;
using networking::testing::random_bytes;
using networking::testing::read_to_end;

// Generous bound so that a hang fails the test instead of stalling the suite.
constexpr auto kTestDeadline = std::chrono::seconds(30);

TEST(NoiseStream, HandshakeThenBulkBothWaysOverTcp) {
    asio::io_context io;
    auto [dialer, listener] = networking::testing::loopback_stream_pair(io);
    auto id_a = Ed25519Keypair::generate(), id_b = Ed25519Keypair::generate();
    const Bytes a_to_b = random_bytes(5 << 20, 1), b_to_a = random_bytes(3 << 20 | 12345, 2);
    std::optional<PeerId> seen_by_a, seen_by_b;
    std::optional<Result<Bytes>> got_by_a, got_by_b;

    auto side = [&](ByteStreamPtr raw, const Ed25519Keypair& id, bool initiator, const Bytes& send,
                    std::optional<PeerId>& seen,
                    std::optional<Result<Bytes>>& got) -> asio::awaitable<void> {
        auto up = co_await noise_upgrade(std::move(raw), id, initiator);
        if (!up) {
            got = std::unexpected(up.error());
            co_return;
        }
        seen = up->remote;
        std::shared_ptr<ByteStream> s(std::move(up->stream));
        // Writer and reader run at once, as they will under yamux.
        auto writer = [s, &send]() -> asio::awaitable<void> {
            // Uneven write sizes cross frame boundaries.
            std::size_t off = 0, step = 1;
            while (off < send.size()) {
                const std::size_t n = std::min(send.size() - off, step);
                EXPECT_TRUE(co_await s->write_all(std::span(send).subspan(off, n)));
                off += n;
                step = step * 3 + 11;
            }
            EXPECT_TRUE(co_await s->shutdown_write());
        };
        asio::co_spawn(io, std::move(writer), asio::detached);
        got = co_await read_to_end(*s);
    };
    asio::co_spawn(io, side(std::move(dialer), id_a, true, a_to_b, seen_by_a, got_by_a),
                   asio::detached);
    asio::co_spawn(io, side(std::move(listener), id_b, false, b_to_a, seen_by_b, got_by_b),
                   asio::detached);
    io.run_for(kTestDeadline);

    ASSERT_TRUE(seen_by_a && seen_by_b);
    EXPECT_EQ(*seen_by_a, PeerId::from_public_key(id_b.public_key()));
    EXPECT_EQ(*seen_by_b, PeerId::from_public_key(id_a.public_key()));
    ASSERT_TRUE(got_by_a && *got_by_a);
    ASSERT_TRUE(got_by_b && *got_by_b);
    EXPECT_TRUE(**got_by_b == a_to_b);
    EXPECT_TRUE(**got_by_a == b_to_a);
}

// A hand-driven initiator over a raw socket: runs the handshake with the sans-I/O
// core, then sends what `after` builds in the same write as message 3.
using AfterHandshake = std::function<Bytes(HandshakeOutcome&)>;

asio::awaitable<void> raw_initiator(ByteStream& s, const Ed25519Keypair& id, AfterHandshake after) {
    Handshake hs(Role::initiator, id);
    Bytes out;
    EXPECT_TRUE(append_frame(*hs.write_message(), out));
    EXPECT_TRUE(co_await s.write_all(out));
    FrameReader reader;
    Bytes buf(1024);
    while (!reader.has_frame()) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) co_return;
        EXPECT_EQ(reader.feed(std::span(buf).first(*n)), *n);
    }
    EXPECT_TRUE(hs.read_message(reader.frame()));
    out.clear();
    EXPECT_TRUE(append_frame(*hs.write_message(), out));
    auto outcome = hs.finish();
    EXPECT_TRUE(outcome);
    Bytes tail = after(*outcome);
    out.insert(out.end(), tail.begin(), tail.end());
    EXPECT_TRUE(co_await s.write_all(out));
    s.close();
}

// Only values: the streams must not outlive the io_context they ran on.
struct ResponderRun {
    std::optional<Result<PeerId>> upgrade;
    std::optional<Result<Bytes>> read;
};

// Runs our responder against a scripted raw initiator and reads until EOF or error.
ResponderRun against_raw_initiator(std::function<asio::awaitable<void>(ByteStream&)> script) {
    asio::io_context io;
    auto [dialer, listener] = networking::testing::loopback_stream_pair(io);
    auto id = Ed25519Keypair::generate();
    ResponderRun run;
    asio::co_spawn(
        io, [&, s = std::move(dialer)]() -> asio::awaitable<void> { co_await script(*s); },
        asio::detached);
    asio::co_spawn(
        io,
        [&, s = std::move(listener)]() mutable -> asio::awaitable<void> {
            auto up = co_await noise_upgrade(std::move(s), id, false);
            if (up) run.read = co_await read_to_end(*up->stream);
            run.upgrade = up ? Result<PeerId>(up->remote) : std::unexpected(up.error());
        },
        asio::detached);
    io.run_for(kTestDeadline);
    return run;
}

TEST(NoiseStream, DataSentWithTheLastHandshakeMessageIsKept) {
    auto id = Ed25519Keypair::generate();
    const Bytes payload = random_bytes(100000, 3);
    auto run = against_raw_initiator([&](ByteStream& s) {
        return raw_initiator(s, id, [&](HandshakeOutcome& o) {
            TransportEncoder enc(std::move(o.send));
            Bytes wire;
            EXPECT_TRUE(enc.encode(payload, wire));
            return wire;
        });
    });
    ASSERT_TRUE(run.upgrade && *run.upgrade);
    EXPECT_EQ(**run.upgrade, PeerId::from_public_key(id.public_key()));
    ASSERT_TRUE(run.read && *run.read);
    EXPECT_TRUE(**run.read == payload);
}

TEST(NoiseStream, BadTransportFramesAreReadErrors) {
    auto id = Ed25519Keypair::generate();
    const std::vector<std::pair<const char*, AfterHandshake>> cases = {
        {"tampered ciphertext",
         [](HandshakeOutcome& o) {
             TransportEncoder enc(std::move(o.send));
             Bytes wire;
             EXPECT_TRUE(enc.encode(random_bytes(3000, 4), wire));
             wire[1500] ^= 0x10;
             return wire;
         }},
        {"frame cut short by EOF",
         [](HandshakeOutcome& o) {
             TransportEncoder enc(std::move(o.send));
             Bytes wire;
             EXPECT_TRUE(enc.encode(random_bytes(3000, 5), wire));
             wire.resize(2000);
             return wire;
         }},
        {"frame under the tag size",
         [](HandshakeOutcome&) {
             return Bytes{0x00, 0x03, 1, 2, 3};
         }},
        {"frame under a different key",
         [](HandshakeOutcome& o) {
             TransportEncoder enc(std::move(o.receive));  // the wrong direction's key
             Bytes wire;
             EXPECT_TRUE(enc.encode(random_bytes(10, 6), wire));
             return wire;
         }},
    };
    for (const auto& [name, after] : cases) {
        auto run =
            against_raw_initiator([&](ByteStream& s) { return raw_initiator(s, id, after); });
        ASSERT_TRUE(run.upgrade && *run.upgrade) << name;
        ASSERT_TRUE(run.read) << name;
        EXPECT_FALSE(*run.read) << name;
    }
}

asio::awaitable<void> closes_at_once(ByteStream& s) {
    s.close();
    co_return;
}

asio::awaitable<void> random_bytes_then_close(ByteStream& s) {
    co_await s.write_all(random_bytes(1000, 7));
    s.close();
}

// Sends message 1, reads message 2, then sends `tail` and waits for our side to
// hang up (or closes at once when `close_after`).
asio::awaitable<void> message1_then(ByteStream& s, Bytes tail, bool close_after) {
    Handshake hs(Role::initiator, Ed25519Keypair::generate());
    Bytes out;
    EXPECT_TRUE(append_frame(*hs.write_message(), out));
    co_await s.write_all(out);
    Bytes buf(300);
    co_await s.read_some(buf);
    co_await s.write_all(tail);
    if (close_after)
        s.close();
    else
        co_await s.read_some(buf);
}

asio::awaitable<void> stops_mid_message3(ByteStream& s) {
    // (A named local: GCC 12 miscompiles a braced list inside co_await.)
    Bytes partial = {0x00, 0xa8, 1, 2, 3};
    co_await message1_then(s, std::move(partial), true);
}

asio::awaitable<void> garbage_message3(ByteStream& s) {
    Bytes frame;
    EXPECT_TRUE(append_frame(random_bytes(168, 8), frame));
    co_await message1_then(s, frame, false);
}

TEST(NoiseStream, BrokenHandshakesFailCleanly) {
    using Script = asio::awaitable<void> (*)(ByteStream&);
    const std::pair<const char*, Script> cases[] = {
        {"closes at once", &closes_at_once},
        {"random bytes then close", &random_bytes_then_close},
        {"message 1 then stops mid message 3", &stops_mid_message3},
        {"garbage message 3", &garbage_message3},
    };
    for (const auto& [name, script] : cases) {
        auto run = against_raw_initiator(script);
        ASSERT_TRUE(run.upgrade) << name;
        EXPECT_FALSE(*run.upgrade) << name;
    }
}

TEST(NoiseStream, InitiatorRefusesGarbageMessage2) {
    asio::io_context io;
    auto [dialer, listener] = networking::testing::loopback_stream_pair(io);
    std::optional<Result<NoiseOutput>> result;
    asio::co_spawn(
        io,
        [&, s = std::move(dialer)]() mutable -> asio::awaitable<void> {
            result = co_await noise_upgrade(std::move(s), Ed25519Keypair::generate(), true);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, s = std::move(listener)]() -> asio::awaitable<void> {
            Bytes buf(100);
            co_await s->read_some(buf);
            Bytes out;
            EXPECT_TRUE(append_frame(random_bytes(200, 9), out));
            co_await s->write_all(out);
            co_await s->read_some(buf);
        },
        asio::detached);
    io.run_for(kTestDeadline);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
}

}  // namespace
