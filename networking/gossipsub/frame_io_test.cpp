// Frames cut out of a real TCP stream whatever way the bytes arrive.
#include "networking/gossipsub/frame_io.h"
#include "networking/testing/loopback.h"
#include "networking/testing/runtime.h"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <random>

namespace networking::gossipsub {
namespace {

using networking::testing::Runtime;
using networking::testing::tcp_pair;

Bytes frame_of(const Bytes& body) {
    Bytes out;
    std::size_t n = body.size();
    do {
        std::uint8_t b = n & 0x7f;
        n >>= 7;
        out.push_back(n ? (b | 0x80) : b);
    } while (n);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Writes `wire` in pieces of random sizes (1 byte up to beyond a read), then either
// closes the sending side or leaves it open; reads frames until the reader stops.
struct Outcome {
    std::vector<Bytes> bodies;
    std::optional<Error> error;
    bool clean_end = false;
    std::size_t capacity_after_last = 1;
};

Outcome exchange(Runtime& rt, Bytes wire, std::size_t max_frame, std::uint32_t seed) {
    return rt.run(
        [](Bytes wire, std::size_t max_frame, std::uint32_t seed) -> asio::awaitable<Outcome> {
            auto [a, b] = co_await tcp_pair();
            std::shared_ptr<transport::ByteStream> writer = std::move(a);
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](std::shared_ptr<transport::ByteStream> w, Bytes wire,
                   std::uint32_t seed) -> asio::awaitable<void> {
                    std::mt19937 rng(seed);
                    std::uniform_int_distribution<std::size_t> piece(1, 90'000);
                    for (std::size_t at = 0; at < wire.size();) {
                        const std::size_t n = std::min(
                            piece(rng) % 7 == 0 ? std::size_t{1} : piece(rng), wire.size() - at);
                        if (!co_await w->write_all(std::span(wire).subspan(at, n))) co_return;
                        at += n;
                    }
                    co_await w->shutdown_write();
                }(writer, std::move(wire), seed),
                asio::detached);
            Outcome out;
            FrameReader frames(max_frame);
            for (;;) {
                auto body = co_await frames.next(*b);
                if (!body) {
                    out.error = body.error();
                    break;
                }
                if (!*body) {
                    out.clean_end = true;
                    break;
                }
                out.bodies.push_back(std::move(**body));
                out.capacity_after_last = frames.capacity() + frames.buffered();
            }
            writer->close();
            co_return out;
        }(std::move(wire), max_frame, seed));
}

TEST(FrameReader, EveryFrameComesOutWholeAndNothingStaysBufferedAfterTheLast) {
    Runtime rt;
    std::mt19937 rng(7);
    // Empty, tiny, typical and larger-than-a-read bodies, in a burst.
    const std::size_t sizes[] = {0, 1, 127, 128, 1024, 5000, 70'000, 300'000};
    std::vector<Bytes> sent;
    Bytes wire;
    for (int i = 0; i < 400; ++i) {
        Bytes body(sizes[rng() % std::size(sizes)]);
        for (auto& x : body) x = static_cast<std::uint8_t>(rng());
        auto f = frame_of(body);
        wire.insert(wire.end(), f.begin(), f.end());
        sent.push_back(std::move(body));
    }
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        auto out = exchange(rt, wire, 1 << 20, seed);
        EXPECT_TRUE(out.clean_end) << (out.error ? out.error->message : "");
        ASSERT_EQ(out.bodies.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(out.bodies[i], sent[i]) << i;
        EXPECT_EQ(out.capacity_after_last, 0u);
    }
}

TEST(FrameReader, BrokenStreamsFailWithTheirReason) {
    Runtime rt;
    const Bytes whole = frame_of(Bytes(3000, 0xab));
    struct Case {
        const char* name;
        Bytes wire;
        std::size_t max_frame;
        ErrorKind kind;
        std::size_t frames_before;
    };
    const Case cases[] = {
        {"end inside a body", Bytes(whole.begin(), whole.end() - 1), 1 << 20, ErrorKind::closed, 0},
        {"end inside a prefix", Bytes{0x80}, 1 << 20, ErrorKind::closed, 0},
        {"length over the maximum", whole, 2999, ErrorKind::protocol, 0},
        {"prefix longer than a length can be", Bytes(11, 0xff), 1 << 20, ErrorKind::protocol, 0},
    };
    for (const auto& c : cases) {
        Bytes wire = frame_of(Bytes{1, 2, 3});
        wire.insert(wire.end(), c.wire.begin(), c.wire.end());
        auto out = exchange(rt, wire, c.max_frame, 5);
        ASSERT_TRUE(out.error.has_value()) << c.name;
        EXPECT_EQ(out.error->kind, c.kind) << c.name << ": " << out.error->message;
        EXPECT_EQ(out.bodies.size(), 1u) << c.name;
    }
}

}  // namespace
}  // namespace networking::gossipsub
