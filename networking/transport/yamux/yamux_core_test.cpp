// The yamux session state machine, driven frame by frame without sockets.

#include "networking/testing/yamux_core.h"
#include "networking/transport/yamux/frame.h"
#include "networking/transport/yamux/session_core.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

namespace {

using namespace networking::transport::yamux;
using Bytes = std::vector<std::uint8_t>;

// ---- session rules

using networking::testing::drain;

networking::Result<void> feed(SessionCore& core, Header h, Bytes body = {}) {
    if (h.type == FrameType::data && h.length == 0)
        h.length = static_cast<std::uint32_t>(body.size());
    auto raw = encode_header(h);
    Bytes wire(raw.begin(), raw.end());
    wire.insert(wire.end(), body.begin(), body.end());
    return core.on_bytes(wire);
}

void expect_go_away(SessionCore& core, GoAwayCode code) {
    EXPECT_TRUE(core.terminated());
    auto frames = drain(core);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().header.type, FrameType::go_away);
    EXPECT_EQ(frames.back().header.length, static_cast<std::uint32_t>(code));
}

TEST(SessionCore, OutboundIdsByRoleAndLazySyn) {
    for (bool client : {true, false}) {
        SessionCore core(client);
        const StreamId first = client ? 1 : 2;
        EXPECT_EQ(**core.open_stream(), first);
        EXPECT_EQ(**core.open_stream(), first + 2);
        EXPECT_FALSE(core.has_output());  // opening sends nothing

        const Bytes data(40000, 7);
        ASSERT_EQ(*core.write(first, data), data.size());
        auto frames = drain(core);
        ASSERT_EQ(frames.size(), 3u);  // 16 KiB + 16 KiB + rest
        EXPECT_EQ(frames[0].header.flags, flags::syn);
        EXPECT_EQ(frames[1].header.flags, 0);
        for (auto& f : frames) EXPECT_LE(f.body.size(), kMaxDataFrame);

        // A stream that closes before writing opens with SYN on its FIN.
        ASSERT_TRUE(core.close_write(first + 2));
        frames = drain(core);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].header.flags, flags::syn | flags::fin);
    }
}

TEST(SessionCore, InboundStreamIsAckedAtOnceWhateverCarriesTheSyn) {
    for (FrameType carrier : {FrameType::data, FrameType::window_update}) {
        SessionCore server(false);
        ASSERT_TRUE(feed(server, {carrier, flags::syn, 1, carrier == FrameType::data ? 0u : 1000u},
                         carrier == FrameType::data ? Bytes{1, 2, 3} : Bytes{}));
        auto frames = drain(server);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].header, (Header{FrameType::window_update, flags::ack, 1, 0}));
        EXPECT_EQ(server.pop_inbound(), StreamId{1});
        EXPECT_EQ(server.pop_inbound(), std::nullopt);
        // Extra credit on a WindowUpdate SYN adds to the initial window.
        EXPECT_EQ(server.send_window(1), kInitialWindow + (carrier == FrameType::data ? 0 : 1000));
        // Later frames carry no ACK.
        ASSERT_EQ(*server.write(1, Bytes{9}), 1u);
        EXPECT_EQ(drain(server)[0].header.flags, 0);
    }
}

TEST(SessionCore, ProtocolViolationsEndTheSessionWithGoAway) {
    struct Case {
        const char* name;
        std::function<networking::Result<void>(SessionCore&)> act;
    };
    const std::vector<Case> cases = {
        {"SYN with the client's parity from the server",
         [](SessionCore& c) {
             return feed(c, {FrameType::window_update, flags::syn, 2, 0});
         }},
        {"duplicate SYN",
         [](SessionCore& c) {
             EXPECT_TRUE(feed(c, {FrameType::window_update, flags::syn, 1, 0}));
             return feed(c, {FrameType::window_update, flags::syn, 1, 0});
         }},
        {"data frame on stream 0",
         [](SessionCore& c) {
             return feed(c, {FrameType::data, 0, 0, 0}, Bytes{1});
         }},
        {"data beyond the window",
         [](SessionCore& c) {
             EXPECT_TRUE(feed(c, {FrameType::data, flags::syn, 1, 0}, Bytes(kInitialWindow, 1)));
             return feed(c, {FrameType::data, 0, 1, 0}, Bytes{1});
         }},
        {"first data frame over the window",
         [](SessionCore& c) {
             return feed(c, {FrameType::data, flags::syn, 1, 0}, Bytes(kInitialWindow + 1, 1));
         }},
        {"window overflow",
         [](SessionCore& c) {
             return feed(c, {FrameType::window_update, flags::syn, 1, 0xffffffff});
         }},
        {"bad version",
         [](SessionCore& c) {
             return c.on_bytes(Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
         }},
        {"bad type",
         [](SessionCore& c) {
             return c.on_bytes(Bytes{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
         }},
    };
    for (const auto& c : cases) {
        SessionCore server(false);
        EXPECT_FALSE(c.act(server)) << c.name;
        expect_go_away(server, GoAwayCode::protocol_error);
        EXPECT_FALSE(server.open_stream()) << c.name;
    }
}

TEST(SessionCore, PingsAreAnsweredAndStrayPongsIgnored) {
    SessionCore core(true);
    ASSERT_TRUE(feed(core, {FrameType::ping, flags::syn, 0, 0x12345678}));
    ASSERT_TRUE(feed(core, {FrameType::ping, 0, 0, 7}));            // no flags: still a request
    ASSERT_TRUE(feed(core, {FrameType::ping, flags::ack, 0, 99}));  // nobody asked
    auto frames = drain(core);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header, (Header{FrameType::ping, flags::ack, 0, 0x12345678}));
    EXPECT_EQ(frames[1].header, (Header{FrameType::ping, flags::ack, 0, 7}));
    EXPECT_EQ(core.last_pong(), std::nullopt);

    core.ping(42);
    EXPECT_EQ(drain(core)[0].header, (Header{FrameType::ping, flags::syn, 0, 42}));
    ASSERT_TRUE(feed(core, {FrameType::ping, flags::ack, 0, 42}));
    EXPECT_EQ(core.last_pong(), 42u);
    EXPECT_FALSE(core.has_output());
}

TEST(SessionCore, SendWindowLimitsWritesUntilCredited) {
    SessionCore client(true);
    const StreamId id = **client.open_stream();
    const Bytes big(1 << 20, 3);
    std::size_t accepted = 0;
    for (;;) {  // drain as a writer would, until the window stops us
        auto n = client.write(id, std::span(big).subspan(accepted));
        ASSERT_TRUE(n);
        if (*n == 0) break;
        accepted += *n;
        drain(client);
    }
    EXPECT_EQ(accepted, kInitialWindow);
    EXPECT_EQ(client.send_window(id), 0u);
    ASSERT_TRUE(feed(client, {FrameType::window_update, flags::ack, id, 50000}));
    EXPECT_EQ(*client.write(id, std::span(big).subspan(accepted)), 50000u);
    EXPECT_EQ(client.ack_backlog(), 0u);
}

TEST(SessionCore, SendBufferIsBoundedWhenTheWriterLags) {
    SessionCore client(true);
    const StreamId id = **client.open_stream();
    ASSERT_TRUE(feed(client, {FrameType::window_update, flags::ack, id, 10 << 20}));
    const Bytes big(4 << 20, 3);
    auto n = client.write(id, big);
    ASSERT_TRUE(n);
    EXPECT_LT(*n, big.size());
    EXPECT_LE(client.output_size(), kSendHighWater + kHeaderSize + kMaxDataFrame);
    EXPECT_EQ(*client.write(id, big), 0u);  // nothing more until the output drains
}

TEST(SessionCore, ReceiveWindowIsRecreditedAfterHalfIsConsumed) {
    SessionCore server(false);
    ASSERT_TRUE(feed(server, {FrameType::data, flags::syn, 1, 0}, Bytes(kInitialWindow, 5)));
    drain(server);  // the ACK
    EXPECT_EQ(server.buffered(1), kInitialWindow);
    Bytes out(kInitialWindow / 2 - 1);
    EXPECT_EQ(server.read(1, out), out.size());
    EXPECT_FALSE(server.has_output());  // under half: no update yet
    Bytes one(1);
    EXPECT_EQ(server.read(1, one), 1u);
    auto frames = drain(server);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, (Header{FrameType::window_update, 0, 1, kInitialWindow / 2}));
    // The credit is usable at once.
    EXPECT_TRUE(feed(server, {FrameType::data, 0, 1, 0}, Bytes(kInitialWindow / 2, 6)));
    EXPECT_EQ(server.buffered(1), kInitialWindow);
}

TEST(SessionCore, FinAndRstArriveOnEitherFrameType) {
    for (FrameType carrier : {FrameType::data, FrameType::window_update}) {
        SessionCore server(false);
        ASSERT_TRUE(feed(server, {FrameType::data, flags::syn, 1, 0}, Bytes{1, 2}));
        ASSERT_TRUE(feed(server, {FrameType::data, flags::syn, 3, 0}, Bytes{3}));
        ASSERT_TRUE(feed(server, {carrier, flags::fin, 1, 0}));
        // go resets with a WindowUpdate whose length carries an error code.
        ASSERT_TRUE(
            feed(server, {carrier, flags::rst, 3, carrier == FrameType::window_update ? 7u : 0u}));

        EXPECT_FALSE(server.read_finished(1));  // buffered bytes come first
        Bytes out(10);
        EXPECT_EQ(server.read(1, out), 2u);
        EXPECT_TRUE(server.read_finished(1));
        EXPECT_EQ(server.stream_error(1), StreamError::none);
        EXPECT_EQ(server.stream_error(3), StreamError::reset);
        EXPECT_FALSE(server.write(3, Bytes{1}));
        EXPECT_TRUE(server.write(1, Bytes{1}));  // half-closed: our side still sends
    }
}

TEST(SessionCore, ReleaseResetsOnlyStreamsStillOpenOnOurSide) {
    SessionCore client(true);
    const StreamId unused = **client.open_stream();
    const StreamId open = **client.open_stream();
    const StreamId done = **client.open_stream();
    const StreamId sent_fin = **client.open_stream();
    const StreamId got_fin = **client.open_stream();
    ASSERT_EQ(*client.write(open, Bytes{1}), 1u);
    ASSERT_EQ(*client.write(got_fin, Bytes{1}), 1u);
    ASSERT_TRUE(client.close_write(done));
    ASSERT_TRUE(client.close_write(sent_fin));
    drain(client);
    ASSERT_TRUE(feed(client, {FrameType::data, flags::ack | flags::fin, done, 0}));
    ASSERT_TRUE(feed(client, {FrameType::data, flags::ack, sent_fin, 0}, Bytes{5}));
    ASSERT_TRUE(feed(client, {FrameType::data, flags::ack | flags::fin, got_fin, 0}));

    const std::vector<std::pair<StreamId, std::uint16_t>> expected = {
        {unused, 0},            // the peer never heard of it: silence
        {done, 0},              // both sides finished
        {sent_fin, 0},          // our FIN is out: the peer gets all we wrote
        {got_fin, flags::fin},  // the peer finished: close cleanly
        {open, flags::rst},     // still open both ways: abort
    };
    for (const auto& [id, flag] : expected) {
        client.release(id);
        auto frames = drain(client);
        if (flag == 0) {
            EXPECT_TRUE(frames.empty()) << id;
        } else {
            ASSERT_EQ(frames.size(), 1u) << id;
            EXPECT_EQ(frames[0].header, (Header{FrameType::data, flag, id, 0}));
        }
    }
    // Only the stream waiting for the peer's FIN is still held; the FIN removes it.
    EXPECT_EQ(client.stream_count(), 1u);
    ASSERT_TRUE(feed(client, {FrameType::data, flags::fin, sent_fin, 0}, Bytes{6}));
    EXPECT_EQ(client.stream_count(), 0u);
    EXPECT_EQ(client.ack_backlog(), 0u);
    // Frames for streams we dropped are ignored.
    EXPECT_TRUE(feed(client, {FrameType::data, 0, open, 0}, Bytes{1}));
    EXPECT_FALSE(client.has_output());
}

TEST(SessionCore, ReleasedStreamIsResetWhenThePeerRunsOutOfCredit) {
    SessionCore server(false);
    ASSERT_TRUE(feed(server, {FrameType::data, flags::syn, 1, 0}, Bytes(1000, 1)));
    ASSERT_TRUE(server.close_write(1));
    drain(server);
    server.release(1);
    EXPECT_FALSE(server.has_output());
    ASSERT_TRUE(feed(server, {FrameType::data, 0, 1, 0}, Bytes(kInitialWindow - 1000, 2)));
    auto frames = drain(server);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, (Header{FrameType::data, flags::rst, 1, 0}));
    EXPECT_EQ(server.stream_count(), 0u);
}

TEST(SessionCore, AckBacklogHoldsBackNewStreams) {
    SessionCore client(true);
    std::vector<StreamId> ids;
    for (std::size_t i = 0; i < kMaxAckBacklog; ++i) {
        auto id = client.open_stream();
        ASSERT_TRUE(id && *id);
        ids.push_back(**id);
    }
    auto blocked = client.open_stream();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(*blocked, std::nullopt);
    ASSERT_TRUE(feed(client, {FrameType::window_update, flags::ack, ids[5], 0}));
    auto next = client.open_stream();
    ASSERT_TRUE(next && *next);
    // A refusal (RST) also answers a SYN.
    ASSERT_TRUE(feed(client, {FrameType::window_update, flags::rst, ids[6], 0}));
    EXPECT_TRUE(*client.open_stream());
}

TEST(SessionCore, StreamLimitRefusesInboundWithRstAndKeepsTheSession) {
    SessionCore server(false);
    for (StreamId i = 0; i < kMaxStreams; ++i)
        ASSERT_TRUE(feed(server, {FrameType::window_update, flags::syn, 2 * i + 1, 0}));
    drain(server);
    ASSERT_TRUE(feed(server, {FrameType::window_update, flags::syn, 2 * kMaxStreams + 1, 0}));
    auto frames = drain(server);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header,
              (Header{FrameType::window_update, flags::rst, 2 * kMaxStreams + 1, 0}));
    EXPECT_FALSE(server.terminated());
    EXPECT_FALSE(server.open_stream());  // our own side is at the limit too
    // Releasing one makes room again.
    server.release(1);
    drain(server);
    EXPECT_TRUE(server.open_stream());
}

TEST(SessionCore, GoAwayStopsNewStreamsBothWays) {
    SessionCore server(false);
    ASSERT_TRUE(feed(server, {FrameType::data, flags::syn, 1, 0}, Bytes{1}));
    drain(server);
    ASSERT_TRUE(feed(server, {FrameType::go_away, 0, 0, 0}));
    EXPECT_FALSE(server.open_stream());
    ASSERT_TRUE(feed(server, {FrameType::window_update, flags::syn, 3, 0}));
    auto frames = drain(server);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].header.has(flags::rst));
    // The existing stream carries on.
    EXPECT_EQ(*server.write(1, Bytes{1, 2}), 2u);

    SessionCore client(true);
    client.go_away();
    EXPECT_EQ(drain(client)[0].header, (Header{FrameType::go_away, 0, 0, 0}));
    EXPECT_FALSE(client.open_stream());
}

// Two cores wired back to back: data on many streams both ways arrives intact.
TEST(SessionCore, TwoCoresMoveDataOnManyStreams) {
    SessionCore a(true), b(false);
    std::mt19937 rng(13);
    std::vector<StreamId> ids;
    std::map<StreamId, Bytes> sent, received;
    for (int i = 0; i < 20; ++i) {
        const StreamId id = **a.open_stream();
        ids.push_back(id);
        sent[id].resize(100000 + rng() % 400000);
        for (auto& x : sent[id]) x = static_cast<std::uint8_t>(rng());
    }
    std::map<StreamId, std::size_t> offset;
    Bytes wire, buf(7777);
    for (int step = 0; step < 100000; ++step) {
        bool progress = false;
        for (StreamId id : ids) {
            auto& s = sent[id];
            if (offset[id] < s.size()) {
                auto n = a.write(id, std::span(s).subspan(offset[id]));
                ASSERT_TRUE(n);
                offset[id] += *n;
                progress |= *n > 0;
                if (offset[id] == s.size()) {
                    ASSERT_TRUE(a.close_write(id));
                }
            }
        }
        a.take_output(wire);
        ASSERT_TRUE(b.on_bytes(wire));
        progress |= !wire.empty();
        while (b.pop_inbound()) {
        }
        for (StreamId id : ids) {
            const std::size_t n = b.read(id, buf);
            received[id].insert(received[id].end(), buf.begin(), buf.begin() + n);
            progress |= n > 0;
        }
        b.take_output(wire);
        ASSERT_TRUE(a.on_bytes(wire));
        progress |= !wire.empty();
        if (!progress) break;
    }
    for (StreamId id : ids) {
        EXPECT_TRUE(b.read_finished(id)) << id;
        EXPECT_TRUE(received[id] == sent[id]) << id;
    }
}

}  // namespace
