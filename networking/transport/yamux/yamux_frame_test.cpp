// The yamux header codec and frame decoder: known encodings, random round trips,
// any chunking, and the limits on what a header may announce.

#include "networking/testing/yamux_frames.h"
#include "networking/transport/yamux/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace networking::transport::yamux;
using networking::testing::YamuxFrame;
using networking::testing::YamuxFrameReader;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(Header, KnownEncodings) {
    const std::vector<std::pair<Header, const char*>> cases = {
        {{FrameType::data, flags::syn, 1, 28}, "00000001000000010000001c"},
        {{FrameType::window_update, flags::ack, 1, 0}, "000100020000000100000000"},
        {{FrameType::ping, flags::syn, 0, 0xdeadbeef}, "0002000100000000deadbeef"},
        {{FrameType::go_away, 0, 0, 0}, "000300000000000000000000"},
        {{FrameType::data, flags::fin | flags::rst, 0xfffffffe, 0x01020304},
         "0000000cfffffffe01020304"},
    };
    for (const auto& [h, text] : cases) {
        const Bytes want = hex(text);
        const auto got = encode_header(h);
        EXPECT_EQ(Bytes(got.begin(), got.end()), want) << text;
        auto back = decode_header(got);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, h);
    }
}

TEST(Header, RoundTripsRandomHeadersAndRejectsBadVersionOrType) {
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) {
        Header h{static_cast<FrameType>(rng() % 4), static_cast<std::uint16_t>(rng()),
                 static_cast<StreamId>(rng()), static_cast<std::uint32_t>(rng())};
        auto back = decode_header(encode_header(h));
        ASSERT_TRUE(back);
        ASSERT_EQ(*back, h);

        auto raw = encode_header(h);
        raw[0] = static_cast<std::uint8_t>(1 + rng() % 255);
        EXPECT_FALSE(decode_header(raw));
        raw = encode_header(h);
        raw[1] = static_cast<std::uint8_t>(4 + rng() % 252);
        EXPECT_FALSE(decode_header(raw));
    }
}

TEST(FrameDecoder, ReassemblesFramesFromAnyChunking) {
    std::mt19937 rng(12);
    for (int round = 0; round < 200; ++round) {
        std::vector<YamuxFrame> sent;
        Bytes wire;
        for (int i = 0; i < 20; ++i) {
            YamuxFrame f{{static_cast<FrameType>(rng() % 4), static_cast<std::uint16_t>(rng() % 16),
                          static_cast<StreamId>(rng() % 100), static_cast<std::uint32_t>(rng())},
                         {}};
            if (f.header.type == FrameType::data) {
                f.body.resize(rng() % 3000);
                for (auto& b : f.body) b = static_cast<std::uint8_t>(rng());
                f.header.length = static_cast<std::uint32_t>(f.body.size());
            }
            auto h = encode_header(f.header);
            wire.insert(wire.end(), h.begin(), h.end());
            wire.insert(wire.end(), f.body.begin(), f.body.end());
            sent.push_back(std::move(f));
        }
        YamuxFrameReader dec;
        std::vector<YamuxFrame> got;
        std::size_t off = 0;
        while (off < wire.size()) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 5000, wire.size() - off);
            std::span<const std::uint8_t> in(wire.data() + off, n);
            off += n;
            while (!in.empty()) {
                auto r = dec.decode(in);
                ASSERT_TRUE(r);
                if (*r) got.push_back(std::move(**r));
            }
        }
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].header, sent[i].header);
            EXPECT_EQ(got[i].body, sent[i].body);
        }
        EXPECT_FALSE(dec.mid_frame());
    }
}

TEST(FrameDecoder, RefusesOversizedDataAndStaysFailed) {
    FrameDecoder dec;
    auto h = encode_header({FrameType::data, 0, 1, kMaxFrameBody + 1});
    std::span<const std::uint8_t> in(h);
    EXPECT_FALSE(dec.next(in));
    auto ok = encode_header({FrameType::ping, flags::syn, 0, 1});
    std::span<const std::uint8_t> more(ok);
    EXPECT_FALSE(dec.next(more));
    // A window update's length is a delta, not a body: no limit applies.
    FrameDecoder fresh;
    auto wu = encode_header({FrameType::window_update, 0, 1, 0xffffffff});
    std::span<const std::uint8_t> w(wu);
    auto r = fresh.next(w);
    ASSERT_TRUE(r && *r);
}

}  // namespace
