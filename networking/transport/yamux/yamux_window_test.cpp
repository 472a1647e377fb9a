// Receive-side memory and windows of the yamux core: what unread data really costs,
// and how a stream's window grows with the round trip while its reader keeps up.

#include "networking/testing/yamux_core.h"
#include "networking/transport/yamux/frame.h"
#include "networking/transport/yamux/recv_buffer.h"
#include "networking/transport/yamux/session_core.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <random>

namespace {

using namespace networking::transport::yamux;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using networking::testing::drain;

Bytes wire(Header h, std::span<const std::uint8_t> body = {}) {
    if (h.type == FrameType::data) h.length = static_cast<std::uint32_t>(body.size());
    auto raw = encode_header(h);
    Bytes out(raw.begin(), raw.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(RecvBuffer, KeepsOrderAndFreesWhatIsReadWhateverTheSlicing) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        RecvBuffer buf;
        Bytes sent, got;
        std::uint8_t next = 0;
        for (int op = 0; op < 200; ++op) {
            // Pieces from 1 byte to a few blocks, reads of any size in between.
            const std::size_t n = rng() % 4 == 0 ? 1 + rng() % 40000 : 1 + rng() % 20;
            if (rng() % 3 != 0) {
                Bytes piece(n);
                for (auto& b : piece) b = next++;
                buf.append(piece);
                sent.insert(sent.end(), piece.begin(), piece.end());
            } else {
                Bytes out(n);
                const std::size_t k = buf.read(out);
                got.insert(got.end(), out.begin(), out.begin() + k);
            }
            ASSERT_EQ(buf.size(), sent.size() - got.size());
            ASSERT_LE(buf.memory(), RecvBuffer::memory_bound(buf.size()));
        }
        Bytes rest(buf.size());
        EXPECT_EQ(buf.read(rest), rest.size());
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, sent);
        EXPECT_EQ(buf.memory(), 0u);  // an emptied buffer holds no block
    }
}

// A peer that slices a stream's whole window into 1-byte Data frames while nobody
// reads: the heap held must stay within the bound the header states, measured both
// by the core's own accounting and by the allocator.
TEST(SessionCore, OneByteFramesUpToTheWindowStayWithinTheStatedMemory) {
    SessionCore server(false);
    Bytes stream;
    const std::uint8_t byte = 0x42;
    auto first = wire({FrameType::data, flags::syn, 1, 0}, std::span(&byte, 1));
    stream.insert(stream.end(), first.begin(), first.end());
    auto one = wire({FrameType::data, 0, 1, 0}, std::span(&byte, 1));
    for (std::uint32_t i = 1; i < kInitialWindow; ++i)
        stream.insert(stream.end(), one.begin(), one.end());

    const std::size_t heap_before = mallinfo2().uordblks;
    // In arbitrary chunks, as reads from a socket arrive.
    std::span<const std::uint8_t> in(stream);
    std::mt19937 rng(3);
    while (!in.empty()) {
        const std::size_t n = std::min<std::size_t>(in.size(), 1 + rng() % 20000);
        ASSERT_TRUE(server.on_bytes(in.first(n)));
        in = in.subspan(n);
    }
    const std::size_t heap_after = mallinfo2().uordblks;
    drain(server);

    EXPECT_EQ(server.buffered(1), kInitialWindow);
    const std::size_t bound = RecvBuffer::memory_bound(kInitialWindow);
    EXPECT_LE(server.buffered_memory(1), bound);
    EXPECT_LE(server.buffered_memory(), bound);
    // The allocator's view (a build whose allocator is not glibc's reports no growth
    // here; the accounting above still holds it). A little room for the stream's own
    // bookkeeping and the output queue's ACK.
    EXPECT_LE(heap_after - std::min(heap_after, heap_before), bound + 4096);
    // A full window of more bytes is refused, not buffered.
    EXPECT_FALSE(server.on_bytes(one));

    // Reading everything gives the bytes back and frees the blocks.
    Bytes out(kInitialWindow);
    EXPECT_EQ(server.read(1, out), out.size());
    EXPECT_EQ(out, Bytes(kInitialWindow, byte));
    EXPECT_EQ(server.buffered_memory(1), 0u);
}

// Fixture: a server core on a hand-driven clock, a round trip of 40 ms measured,
// and stream 1 opened by the peer.
struct Tuning : ::testing::Test {
    SessionCore::TimePoint now{};
    SessionCore core{false, [this] { return now; }};
    Bytes filler = Bytes(kMaxFrameBody, 9);

    void SetUp() override {
        core.measure_rtt();
        auto frames = drain(core);
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(frames[0].header.type, FrameType::ping);
        now += 40ms;
        ASSERT_TRUE(core.on_bytes(wire({FrameType::ping, flags::ack, 0, frames[0].header.length})));
        ASSERT_EQ(core.rtt(), std::chrono::nanoseconds(40ms));
        ASSERT_TRUE(core.on_bytes(wire({FrameType::window_update, flags::syn, 1, 0})));
        drain(core);
    }

    // The peer sends `n` bytes on `id`; we read them all; returns the window update
    // that reading queued (a zero-length header if none).
    Header send_and_read(StreamId id, std::size_t n) {
        Header update{};
        Bytes out(filler.size());
        for (std::size_t left = n; left > 0;) {
            // Piece by piece, so that a large window never sits in memory at once.
            const std::size_t k = std::min(left, filler.size());
            EXPECT_TRUE(
                core.on_bytes(wire({FrameType::data, 0, id, 0}, std::span(filler).first(k))));
            EXPECT_EQ(core.read(id, std::span(out).first(k)), k);
            left -= k;
            for (auto& f : drain(core))
                if (f.header.type == FrameType::window_update && update.length == 0)
                    update = f.header;
        }
        return update;
    }
};

TEST_F(Tuning, WindowDoublesWhileTheReaderKeepsUpWithTheRoundTrip) {
    // Half a window read 10 ms after the stream opened (< 2 RTT): double, and credit
    // both what was read and the growth.
    now += 10ms;
    auto update = send_and_read(1, kInitialWindow / 2);
    EXPECT_EQ(update,
              (Header{FrameType::window_update, 0, 1, kInitialWindow / 2 + kInitialWindow}));
    EXPECT_EQ(core.receive_window(1), 2 * kInitialWindow);
    // The peer may now have two windows in flight.
    ASSERT_TRUE(core.on_bytes(
        wire({FrameType::data, 0, 1, 0}, std::span(filler).first(kInitialWindow * 2))));
    EXPECT_FALSE(core.on_bytes(wire({FrameType::data, 0, 1, 0}, std::span(filler).first(1))));
}

TEST_F(Tuning, SlowReaderOrUnknownRoundTripKeepsTheWindow) {
    // 100 ms between updates is more than two round trips: the reader, not the
    // window, is the limit.
    now += 100ms;
    auto update = send_and_read(1, kInitialWindow / 2);
    EXPECT_EQ(update.length, kInitialWindow / 2);
    EXPECT_EQ(core.receive_window(1), kInitialWindow);

    // Without a measured round trip nothing grows, however fast the reads.
    SessionCore plain(false, [this] { return now; });
    ASSERT_TRUE(plain.on_bytes(
        wire({FrameType::data, flags::syn, 1, 0}, std::span(filler).first(kInitialWindow))));
    Bytes out(kInitialWindow);
    EXPECT_EQ(plain.read(1, out), out.size());
    EXPECT_EQ(plain.receive_window(1), kInitialWindow);
}

TEST_F(Tuning, GrowthStopsAtTheStreamCapAndTheConnectionBudgetAndComesBackWithTheStream) {
    // Keep reading fast until the window stops growing: doubling, up to the cap.
    auto grow_fully = [&](StreamId id) {
        std::uint32_t window = core.receive_window(id);
        for (;;) {
            send_and_read(id, window / 2 + 1);
            if (core.receive_window(id) == window) break;
            EXPECT_LE(core.receive_window(id),
                      std::min<std::uint64_t>(2ull * window, kMaxStreamWindow));
            window = core.receive_window(id);
        }
        return window;
    };
    EXPECT_EQ(grow_fully(1), kMaxStreamWindow);
    // A grown window takes Data frames beyond 1 MiB (js-yamux sends a whole write as
    // one frame when the window allows it).
    const Bytes big(kMaxFrameBody + 4096, 3);
    ASSERT_TRUE(core.on_bytes(wire({FrameType::data, 0, 1, 0}, big)));
    EXPECT_EQ(core.buffered(1), big.size());

    // Further streams grow until the connection's budget is spent; then a stream
    // finds nothing left...
    std::uint64_t growth = kMaxStreamWindow - kInitialWindow;
    StreamId id = 3;
    for (;; id += 2) {
        ASSERT_TRUE(core.on_bytes(wire({FrameType::window_update, flags::syn, id, 0})));
        const std::uint32_t window = grow_fully(id);
        ASSERT_LE(window, kMaxStreamWindow);
        growth += window - kInitialWindow;
        if (window == kInitialWindow) break;
        ASSERT_LT(id, 2 * kMaxStreams) << "the budget never ran out";
    }
    EXPECT_EQ(growth, kWindowGrowthBudget);
    // ...until the first one is gone.
    ASSERT_TRUE(core.on_bytes(wire({FrameType::window_update, flags::rst, 1, 0})));
    core.release(1);
    EXPECT_EQ(core.receive_window(1), 0u);
    send_and_read(id, kInitialWindow / 2);
    EXPECT_EQ(core.receive_window(id), 2 * kInitialWindow);
}

TEST(SessionCore, DelayedPongCannotGrowAWindowPastItsCap) {
    // The peer times its pong; then it sends as fast as we credit while we read at once,
    // each half window arriving a third of the round trip it claimed last after the
    // previous one: fast enough to grow the window if the claim were believed.
    struct Case {
        const char* what;
        std::chrono::milliseconds first_pong;                  // delay of the first measurement
        std::optional<std::chrono::milliseconds> second_pong;  // of a later one, if any
        bool may_grow;
    };
    const std::vector<Case> cases = {
        {"a 5 s pong is not believed: nothing grows", 5000ms, std::nullopt, false},
        {"a pong just over the ceiling", kMaxRttSample + 1ms, std::nullopt, false},
        {"a believable but long round trip grows only to the cap", 900ms, std::nullopt, true},
        {"a good measurement, then a 5 s pong: the good one stays", 40ms, 5000ms, false},
    };
    const Bytes filler(kMaxFrameBody, 7);
    for (const Case& c : cases) {
        SessionCore::TimePoint now{};
        SessionCore core(false, [&] { return now; });
        auto pong = [&](std::chrono::milliseconds delay) {
            std::optional<std::uint32_t> opaque;
            for (auto& f : drain(core))
                if (f.header.type == FrameType::ping && f.header.flags == flags::syn)
                    opaque = f.header.length;
            ASSERT_TRUE(opaque) << c.what;
            now += delay;
            ASSERT_TRUE(core.on_bytes(wire({FrameType::ping, flags::ack, 0, *opaque}))) << c.what;
        };
        core.measure_rtt();
        pong(c.first_pong);
        ASSERT_TRUE(core.on_bytes(wire({FrameType::window_update, flags::syn, 1, 0})));
        drain(core);
        const auto step = c.second_pong.value_or(c.first_pong) / 3;
        std::uint32_t largest = 0;
        bool answered_late = false;
        Bytes out(filler.size());
        for (int round = 0; round < 40; ++round) {
            now += step;
            for (std::size_t left = core.receive_window(1) / 2 + 1; left > 0;) {
                const std::size_t k = std::min(left, filler.size());
                ASSERT_TRUE(
                    core.on_bytes(wire({FrameType::data, 0, 1, 0}, std::span(filler).first(k))))
                    << c.what;
                ASSERT_EQ(core.read(1, std::span(out).first(k)), k);
                left -= k;
            }
            std::optional<std::uint32_t> ping;
            for (auto& f : drain(core))
                if (f.header.type == FrameType::ping && f.header.flags == flags::syn)
                    ping = f.header.length;
            // The re-measurement the session asks for, answered late.
            if (ping && c.second_pong) {
                now += *c.second_pong;
                ASSERT_TRUE(core.on_bytes(wire({FrameType::ping, flags::ack, 0, *ping})));
                EXPECT_EQ(core.rtt(), std::chrono::nanoseconds(c.first_pong)) << c.what;
                answered_late = true;
            }
            largest = std::max(largest, core.receive_window(1));
            ASSERT_LE(core.receive_window(1), kMaxStreamWindow) << c.what;
        }
        EXPECT_EQ(largest, c.may_grow ? kMaxStreamWindow : kInitialWindow) << c.what;
        if (c.second_pong) {
            EXPECT_TRUE(answered_late) << c.what;
        }
        EXPECT_LE(core.buffered_memory(), RecvBuffer::memory_bound(kMaxStreamWindow)) << c.what;
    }
}

TEST_F(Tuning, RoundTripIsMeasuredAgainAfterTheInterval) {
    now += kRttInterval + 1s;
    ASSERT_TRUE(core.on_bytes(
        wire({FrameType::data, 0, 1, 0}, std::span(filler).first(kInitialWindow / 2))));
    Bytes out(kInitialWindow / 2);
    ASSERT_EQ(core.read(1, out), out.size());
    // The re-credit that found the measurement stale sent a new Ping with it.
    auto frames = drain(core);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.type, FrameType::window_update);
    EXPECT_EQ(frames[1].header.type, FrameType::ping);
    EXPECT_EQ(frames[1].header.flags, flags::syn);
    now += 5ms;
    ASSERT_TRUE(core.on_bytes(wire({FrameType::ping, flags::ack, 0, frames[1].header.length})));
    EXPECT_EQ(core.rtt(), std::chrono::nanoseconds(5ms));
}

}  // namespace
