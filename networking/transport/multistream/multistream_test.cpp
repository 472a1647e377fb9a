// multistream-select: framing table, then negotiation over loopback TCP.
#include "networking/testing/loopback.h"
#include "networking/transport/multistream/codec.h"
#include "networking/transport/multistream/negotiate.h"
#include "networking/transport/protocol_stream.h"
#include "networking/transport/stream_util.h"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

using namespace networking;
using namespace networking::transport;
using namespace networking::transport::multistream;
using networking::testing::run;
using networking::testing::tcp_pair;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}
// Kept outside the coroutine frames (GCC 12 (networking/README.md) mishandles structured bindings
// and initializer lists there): initializer lists inside them.
const std::vector<std::string> kBC{"/b", "/c"}, kAB{"/a", "/b"}, kNoise{"/noise"}, kOther{"/other"};

// Reads until the stream ends; whether it ended in a reset rather than cleanly.
asio::awaitable<bool> ends_in_reset(ByteStream& stream) {
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
        auto r = co_await stream.read_some(buf);
        if (!r) co_return true;
        if (*r == 0) co_return false;
    }
}

// Takes the peer's next stream and never answers on it.
asio::awaitable<bool> hold_silently(std::shared_ptr<yamux::YamuxSession> session) {
    auto in = co_await session->accept_stream();
    EXPECT_TRUE(in);
    if (!in) co_return false;
    co_return co_await ends_in_reset(**in);
}

}  // namespace

TEST(MultistreamCodec, EncodesKnownMessages) {
    std::vector<std::uint8_t> out;
    append_message(out, kHeader);
    append_message(out, "/noise");
    append_message(out, "na");
    EXPECT_EQ(out, bytes("\x13/multistream/1.0.0\n\x07/noise\n\x03na\n"));
    std::vector<std::string> list{"/a", "/bc"};
    EXPECT_EQ(encode_protocol_list(list), "\x03/a\n\x04/bc\n\n");
}

TEST(MultistreamCodec, ParsesOrRejects) {
    struct Case {
        std::string input;
        ParseStatus status;
        std::string text;
        std::size_t consumed;
    };
    const std::string long_len = "\x81\x08";  // 1025: one over the limit
    const std::vector<Case> cases = {
        {"\x07/noise\nrest", ParseStatus::complete, "/noise", 8},
        {"\x07/noi", ParseStatus::need_more, "", 0},
        {"", ParseStatus::need_more, "", 0},
        {"\x80", ParseStatus::need_more, "", 0},
        {"\x07/noise!", ParseStatus::error, "", 0},               // no newline
        {std::string("\x00", 1), ParseStatus::error, "", 0},      // empty message
        {"\x80\x80\x01", ParseStatus::error, "", 0},              // three-byte prefix
        {std::string("\x81\x00", 2), ParseStatus::error, "", 0},  // not minimal
        {long_len + std::string(1025, 'a'), ParseStatus::error, "", 0},
        {"\x01\n", ParseStatus::complete, "", 2},
    };
    for (const auto& c : cases) {
        auto in = bytes(c.input);
        auto p = parse_message(in);
        EXPECT_EQ(p.status, c.status) << ::testing::PrintToString(c.input);
        if (c.status == ParseStatus::complete) {
            EXPECT_EQ(p.text, c.text);
            EXPECT_EQ(p.consumed, c.consumed);
        }
        if (c.status == ParseStatus::error) {
            EXPECT_FALSE(p.error.empty());
        }
    }
}

TEST(MultistreamNegotiation, DialerFallsBackAndKeepsBytesPastTheEcho) {
    run([]() -> asio::awaitable<void> {
        auto ab_ = co_await tcp_pair();
        auto a = std::move(ab_.first);
        auto b = std::move(ab_.second);
        auto ex = co_await asio::this_coro::executor;
        auto listener = [](ByteStreamPtr s) -> asio::awaitable<void> {
            auto n = co_await select_listener(std::move(s), kBC);
            EXPECT_TRUE(n);
            if (!n) co_return;
            EXPECT_EQ(n->protocol, "/b");
            // The application's first bytes follow right behind the echo.
            {
                auto r_ = co_await n->stream->write_all(bytes("hello"));
                EXPECT_TRUE(r_);
            }
            std::array<std::uint8_t, 5> got{};
            {
                auto r_ = co_await read_exact(*n->stream, got);
                EXPECT_TRUE(r_);
            }
            EXPECT_EQ(std::string(got.begin(), got.end()), "world");
        };
        asio::co_spawn(ex, listener(std::move(b)), asio::detached);
        auto n = co_await select_dialer(std::move(a), kAB);
        EXPECT_TRUE(n);
        if (!n) co_return;
        EXPECT_EQ(n->protocol, "/b");
        std::array<std::uint8_t, 5> got{};
        {
            auto r_ = co_await read_exact(*n->stream, got);
            EXPECT_TRUE(r_);
        }
        EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
        {
            auto r_ = co_await n->stream->write_all(bytes("world"));
            EXPECT_TRUE(r_);
        }
    });
}

TEST(MultistreamNegotiation, LazyDialerDataArrivesWithTheProposal) {
    run([]() -> asio::awaitable<void> {
        auto ab_ = co_await tcp_pair();
        auto a = std::move(ab_.first);
        auto b = std::move(ab_.second);
        // Header, proposal and payload reach the listener before it answers anything.
        auto lazy = co_await select_dialer_lazy(std::move(a), "/noise");
        EXPECT_TRUE(lazy);
        {
            auto r_ = co_await (*lazy)->write_all(bytes("first-message"));
            EXPECT_TRUE(r_);
        }
        auto n = co_await select_listener(std::move(b), kNoise);
        EXPECT_TRUE(n);
        if (!n) co_return;
        std::array<std::uint8_t, 13> got{};
        {
            auto r_ = co_await read_exact(*n->stream, got);
            EXPECT_TRUE(r_);
        }
        EXPECT_EQ(std::string(got.begin(), got.end()), "first-message");
        {
            auto r_ = co_await n->stream->write_all(bytes("reply"));
            EXPECT_TRUE(r_);
        }
        std::array<std::uint8_t, 5> reply{};
        {
            auto r_ = co_await read_exact(**lazy, reply);
            EXPECT_TRUE(r_);
        }
        EXPECT_EQ(std::string(reply.begin(), reply.end()), "reply");
    });
}

TEST(MultistreamNegotiation, RefusalsAndBadPeersFail) {
    // A lazy dialer learns of the refusal on its first read.
    run([]() -> asio::awaitable<void> {
        auto ab_ = co_await tcp_pair();
        auto a = std::move(ab_.first);
        auto b = std::move(ab_.second);
        auto ex = co_await asio::this_coro::executor;
        auto listener = [](ByteStreamPtr s) -> asio::awaitable<void> {
            auto n = co_await select_listener(std::move(s), kOther);
            EXPECT_FALSE(n);  // the dialer hangs up after the `na`
        };
        asio::co_spawn(ex, listener(std::move(b)), asio::detached);
        auto lazy = co_await select_dialer_lazy(std::move(a), "/noise");
        EXPECT_TRUE(lazy);
        std::array<std::uint8_t, 1> buf{};
        auto r = co_await (*lazy)->read_some(buf);
        EXPECT_FALSE(r);
        if (r) co_return;
        EXPECT_EQ(r.error().kind, ErrorKind::unsupported) << r.error().message;
        (*lazy)->close();
    });
    // Over-long line, missing header, and too many proposals each end the negotiation as
    // the peer's fault.
    std::vector<std::vector<std::uint8_t>> bad_inputs;
    {
        std::vector<std::uint8_t> v;
        append_message(v, kHeader);
        append_message(v, "/" + std::string(kMaxMessageLength, 'x'));
        bad_inputs.push_back(v);
        bad_inputs.push_back(bytes("\x07/noise\n"));
        std::vector<std::uint8_t> many;
        append_message(many, kHeader);
        for (std::size_t i = 0; i <= kMaxNegotiationRounds; ++i) append_message(many, "/nope");
        bad_inputs.push_back(many);
    }
    for (const auto& input : bad_inputs) {
        run([&input]() -> asio::awaitable<void> {
            auto ab_ = co_await tcp_pair();
            auto a = std::move(ab_.first);
            auto b = std::move(ab_.second);
            {
                auto r_ = co_await a->write_all(input);
                EXPECT_TRUE(r_);
            }
            auto n = co_await select_listener(std::move(b), kNoise);
            EXPECT_FALSE(n);
            if (!n) {
                EXPECT_EQ(n.error().kind, ErrorKind::protocol) << n.error().message;
            }
        });
    }
}

// Whichever side waits for an answer that never comes, the watchdog resets the stream at
// the timeout and the negotiation fails with the one timeout text; the silent end sees
// its stream reset.
TEST(MultistreamNegotiation, AnUnansweredNegotiationFailsAtItsTimeoutOnEitherSide) {
    using namespace std::chrono_literals;
    using namespace asio::experimental::awaitable_operators;
    for (const bool dialer_waits : {true, false}) {
        SCOPED_TRACE(dialer_waits ? "the dialer waits" : "the listener waits");
        run([dialer_waits]() -> asio::awaitable<void> {
            auto ab_ = co_await tcp_pair();
            auto client = yamux::YamuxSession::create(std::move(ab_.first), true);
            auto server = yamux::YamuxSession::create(std::move(ab_.second), false);
            client->start();
            server->start();
            constexpr auto kTimeout = 200ms;
            const auto started = std::chrono::steady_clock::now();
            Result<Negotiated> n = fail("not run");
            bool reset = false;
            if (dialer_waits) {
                auto both = co_await (
                    open_negotiated_stream(client, kAB, kTimeout) &&
                    asio::co_spawn(server->executor(), hold_silently(server), asio::use_awaitable));
                n = std::move(std::get<0>(both));
                reset = std::get<1>(both);
            } else {
                // A dialer that stops inside its header.
                auto opened = co_await client->open_stream();
                EXPECT_TRUE(opened);
                if (!opened) co_return;
                const std::array<std::uint8_t, 1> partial{0x13};
                {
                    auto r_ = co_await (*opened)->write_all(partial);
                    EXPECT_TRUE(r_);
                }
                auto in = co_await server->accept_stream();
                EXPECT_TRUE(in);
                if (!in) co_return;
                n = co_await negotiate_inbound_stream(std::move(*in), kAB, kTimeout);
                reset = co_await ends_in_reset(**opened);
            }
            EXPECT_GE(std::chrono::steady_clock::now() - started, kTimeout);
            EXPECT_FALSE(n);
            if (!n) {
                EXPECT_EQ(n.error().message, kStreamNegotiationTimedOut);
            }
            EXPECT_TRUE(reset) << "the silent end's stream ended cleanly";
            client->close();
            server->close();
        });
    }
}
