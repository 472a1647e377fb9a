// TCP and pnet over real loopback sockets.
#include "networking/transport/pnet.h"
#include "networking/transport/stream_util.h"
#include "networking/testing/loopback.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

using namespace networking;
using namespace networking::transport;
using networking::testing::run;
using networking::testing::tcp_pair;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

crypto::ClusterKey key_of(std::uint8_t fill) {
    crypto::ClusterKey k;
    k.fill(fill);
    return k;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Reads until end of stream.
asio::awaitable<std::vector<std::uint8_t>> read_all(ByteStream& s) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(7000);
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
}

}  // namespace

TEST(XSalsa20Stream, ChunkedEqualsOneShot) {
    const auto key = key_of(7);
    std::array<std::uint8_t, kPnetNonceSize> nonce;
    nonce.fill(3);
    const auto plain = random_bytes(100000, 1);
    std::vector<std::uint8_t> expected(plain.size());
    crypto_stream_xsalsa20_xor(expected.data(), plain.data(), plain.size(), nonce.data(), key.data());

    std::mt19937 rng(2);
    XSalsa20Stream s(key, nonce);
    std::vector<std::uint8_t> got(plain.size());
    std::size_t pos = 0;
    while (pos < plain.size()) {
        // Odd sizes cross block boundaries in every way.
        std::size_t n = std::min<std::size_t>(plain.size() - pos, rng() % 300);
        s.apply(plain.data() + pos, got.data() + pos, n);
        pos += n;
    }
    EXPECT_EQ(got, expected);
}

TEST(Pnet, NonceGoesOutBeforeAnythingIsRead) {
    run([]() -> asio::awaitable<void> {
        auto ab_ = co_await tcp_pair();
        auto a = std::move(ab_.first);
        auto b = std::move(ab_.second);
        auto ex = co_await asio::this_coro::executor;
        // b never sends its nonce: a must still send its own.
        auto upgrade = [](ByteStreamPtr s) -> asio::awaitable<void> {
            auto r = co_await pnet_upgrade(std::move(s), key_of(1));
            EXPECT_FALSE(r);  // b hangs up without sending a nonce
        };
        asio::co_spawn(ex, upgrade(std::move(a)), asio::detached);
        std::array<std::uint8_t, kPnetNonceSize> nonce{};
        auto ok = co_await read_exact(*b, nonce);
        EXPECT_TRUE(ok);
        b->close();
    });
}

TEST(Pnet, SameKeyCarriesDataBothWaysDifferentKeyGarbles) {
    for (bool same_key : {true, false}) {
        run([same_key]() -> asio::awaitable<void> {
            auto ab_ = co_await tcp_pair();
            auto a = std::move(ab_.first);
            auto b = std::move(ab_.second);
            auto ex = co_await asio::this_coro::executor;
            auto uaub_ = co_await (pnet_upgrade(std::move(a), key_of(1)) &&
                                      pnet_upgrade(std::move(b), key_of(same_key ? 1 : 2)));
            auto ua = std::move(std::get<0>(uaub_));
            auto ub = std::move(std::get<1>(uaub_));
            EXPECT_TRUE(ua && ub);
            const auto to_b = random_bytes(300000, 3), to_a = random_bytes(200001, 4);
            auto writer = [](ByteStream& s, std::vector<std::uint8_t> data) -> asio::awaitable<void> {
                { auto r_ = co_await s.write_all(data); EXPECT_TRUE(r_); }
                { auto r_ = co_await s.shutdown_write(); EXPECT_TRUE(r_); }
            };
            asio::co_spawn(ex, writer(**ua, to_b), asio::detached);
            asio::co_spawn(ex, writer(**ub, to_a), asio::detached);
            auto got_b = co_await read_all(**ub);
            auto got_a = co_await read_all(**ua);
            EXPECT_EQ(got_b.size(), to_b.size());
            EXPECT_EQ(got_a.size(), to_a.size());
            EXPECT_EQ(got_b == to_b, same_key);
            EXPECT_EQ(got_a == to_a, same_key);
        });
    }
}

// Writes that encrypt in place (the caller's buffer is spent) and writes that copy
// continue one keystream, whatever sizes they come in.
TEST(Pnet, InPlaceAndCopyingWritesInterleave) {
    run([]() -> asio::awaitable<void> {
        auto ab_ = co_await tcp_pair();
        auto uaub_ = co_await (pnet_upgrade(std::move(ab_.first), key_of(1)) &&
                               pnet_upgrade(std::move(ab_.second), key_of(1)));
        auto ua = std::move(std::get<0>(uaub_));
        auto ub = std::move(std::get<1>(uaub_));
        EXPECT_TRUE(ua && ub);
        if (!ua || !ub) co_return;
        const auto sent = random_bytes(400000, 5);
        auto writer = [](ByteStream& s, const std::vector<std::uint8_t>& data) -> asio::awaitable<void> {
            std::mt19937 rng(6);
            std::size_t pos = 0;
            for (bool in_place = true; pos < data.size(); in_place = !in_place) {
                const std::size_t n = std::min<std::size_t>(data.size() - pos, rng() % 70000 + 1);
                if (in_place) {
                    std::vector<std::uint8_t> spent(data.begin() + pos, data.begin() + pos + n);
                    auto r = co_await s.write_all_consuming(spent);
                    EXPECT_TRUE(r);
                    EXPECT_FALSE(std::equal(spent.begin(), spent.end(), data.begin() + pos));  // encrypted there
                } else {
                    auto r = co_await s.write_all(std::span(data).subspan(pos, n));
                    EXPECT_TRUE(r);
                }
                pos += n;
            }
            auto r = co_await s.shutdown_write();
            EXPECT_TRUE(r);
        };
        asio::co_spawn(co_await asio::this_coro::executor, writer(**ua, sent), asio::detached);
        EXPECT_EQ(co_await read_all(**ub), sent);
    });
}

TEST(Pnet, PeerClosingDuringNonceExchangeFails) {
    run([]() -> asio::awaitable<void> {
        auto ab_ = co_await tcp_pair();
        auto a = std::move(ab_.first);
        auto b = std::move(ab_.second);
        std::vector<std::uint8_t> half(10, 0);
        { auto r_ = co_await b->write_all(half); EXPECT_TRUE(r_); }
        b->close();
        auto r = co_await pnet_upgrade(std::move(a), key_of(1));
        EXPECT_FALSE(r);
        if (r) co_return;
        EXPECT_EQ(r.error().kind, ErrorKind::closed) << r.error().message;
    });
}

TEST(Tcp, OnlyLiteralIpAddressesDialOrListen) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (const char* text : {"/dns4/localhost/tcp/1", "/dns/localhost/tcp/1", "/ip4/127.0.0.1"}) {
            auto a = *multiaddr::Multiaddr::parse(text);
            auto d = co_await tcp_dial(ex, a);
            EXPECT_FALSE(d) << text;
            if (d) continue;
            EXPECT_EQ(d.error().message, std::string("Multiaddr is not supported: ") + text);
            EXPECT_EQ(d.error().kind, ErrorKind::unsupported) << text;
            auto l = TcpListener::listen(ex, a);
            EXPECT_FALSE(l) << text;
            if (!l) {
                EXPECT_EQ(l.error().kind, ErrorKind::unsupported) << text;
            }
        }
        // A refused connection is an error value too.
        auto l = TcpListener::listen(ex, *multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
        EXPECT_TRUE(l);
        if (!l) co_return;
        auto addr = (*l)->local_addr();
        (*l)->close();
        {
            auto r_ = co_await tcp_dial(ex, addr);
            EXPECT_FALSE(r_);
            if (!r_) {
                EXPECT_EQ(r_.error().kind, ErrorKind::refused) << r_.error().message;
            }
        }
        // IPv6 loopback works when the host has it.
        auto l6 = TcpListener::listen(ex, *multiaddr::Multiaddr::parse("/ip6/::1/tcp/0"));
        if (l6) {
            auto d6 = co_await tcp_dial(ex, (*l6)->local_addr());
            EXPECT_TRUE(d6);
            auto acc = co_await (*l6)->accept();
            EXPECT_TRUE(acc);
            if (acc) {
                EXPECT_TRUE(acc->remote.ip.is_v6());
            }
        }
    });
}
