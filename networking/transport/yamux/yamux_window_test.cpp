// Receive-side memory and windows of the yamux core: what unread data really costs,
// and how a stream's window grows with the round trip while its reader keeps up.

#include "networking/transport/yamux/frame.h"
#include "networking/transport/yamux/recv_buffer.h"
#include "networking/transport/yamux/session_core.h"
#include "networking/testing/yamux_core.h"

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
    for (std::uint32_t i = 1; i < kInitialWindow; ++i) stream.insert(stream.end(), one.begin(), one.end());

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
            EXPECT_TRUE(core.on_bytes(wire({FrameType::data, 0, id, 0}, std::span(filler).first(k))));
            EXPECT_EQ(core.read(id, std::span(out).first(k)), k);
            left -= k;
            for (auto& f : drain(core))
                if (f.header.type == FrameType::window_update && update.length == 0) update = f.header;
        }
        return update;
    }
};

TEST_F(Tuning, WindowDoublesWhileTheReaderKeepsUpWithTheRoundTrip) {
    // Half a window read 10 ms after the stream opened (< 2 RTT): double, and credit
    // both what was read and the growth.
    now += 10ms;
    auto update = send_and_read(1, kInitialWindow / 2);
    EXPECT_EQ(update, (Header{FrameType::window_update, 0, 1, kInitialWindow / 2 + kInitialWindow}));
    EXPECT_EQ(core.receive_window(1), 2 * kInitialWindow);
    // The peer may now have two windows in flight.
    ASSERT_TRUE(core.on_bytes(wire({FrameType::data, 0, 1, 0}, std::span(filler).first(kInitialWindow * 2))));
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
    ASSERT_TRUE(plain.on_bytes(wire({FrameType::data, flags::syn, 1, 0}, std::span(filler).first(kInitialWindow))));
    Bytes out(kInitialWindow);
    EXPECT_EQ(plain.read(1, out), out.size());
    EXPECT_EQ(plain.receive_window(1), kInitialWindow);
}

TEST_F(Tuning, GrowthStopsAtTheConnectionBudgetAndComesBackWithTheStream) {
    // Keep reading fast until the window stops growing.
    std::uint32_t window = core.receive_window(1);
    for (;;) {
        send_and_read(1, window / 2 + 1);
        if (core.receive_window(1) == window) break;
        EXPECT_EQ(core.receive_window(1), std::min<std::uint64_t>(2ull * window, kInitialWindow + kWindowGrowthBudget));
        window = core.receive_window(1);
    }
    EXPECT_EQ(window, kInitialWindow + kWindowGrowthBudget);
    // A grown window takes Data frames beyond 1 MiB (js-yamux sends a whole write as
    // one frame when the window allows it).
    const Bytes big(kMaxFrameBody + 4096, 3);
    ASSERT_TRUE(core.on_bytes(wire({FrameType::data, 0, 1, 0}, big)));
    EXPECT_EQ(core.buffered(1), big.size());

    // A second stream finds the budget spent...
    ASSERT_TRUE(core.on_bytes(wire({FrameType::window_update, flags::syn, 3, 0})));
    send_and_read(3, kInitialWindow / 2);
    EXPECT_EQ(core.receive_window(3), kInitialWindow);
    // ...until the first one is gone.
    ASSERT_TRUE(core.on_bytes(wire({FrameType::window_update, flags::rst, 1, 0})));
    core.release(1);
    EXPECT_EQ(core.receive_window(1), 0u);
    send_and_read(3, kInitialWindow / 2);
    EXPECT_EQ(core.receive_window(3), 2 * kInitialWindow);
}

TEST_F(Tuning, RoundTripIsMeasuredAgainAfterTheInterval) {
    now += kRttInterval + 1s;
    ASSERT_TRUE(core.on_bytes(wire({FrameType::data, 0, 1, 0}, std::span(filler).first(kInitialWindow / 2))));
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
