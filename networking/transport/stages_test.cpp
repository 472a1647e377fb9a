// TCP, pnet and the whole upgrade over real loopback sockets.
#include "networking/testing/loopback.h"
#include "networking/transport/pnet.h"
#include "networking/transport/stream_util.h"
#include "networking/transport/tcp.h"
#include "networking/transport/upgrade.h"
#include "networking/transport/yamux/session.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    crypto_stream_xsalsa20_xor(expected.data(), plain.data(), plain.size(), nonce.data(),
                               key.data());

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
            auto writer = [](ByteStream& s,
                             std::vector<std::uint8_t> data) -> asio::awaitable<void> {
                {
                    auto r_ = co_await s.write_all(data);
                    EXPECT_TRUE(r_);
                }
                {
                    auto r_ = co_await s.shutdown_write();
                    EXPECT_TRUE(r_);
                }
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
        auto writer = [](ByteStream& s,
                         const std::vector<std::uint8_t>& data) -> asio::awaitable<void> {
            std::mt19937 rng(6);
            std::size_t pos = 0;
            for (bool in_place = true; pos < data.size(); in_place = !in_place) {
                const std::size_t n = std::min<std::size_t>(data.size() - pos, rng() % 70000 + 1);
                if (in_place) {
                    std::vector<std::uint8_t> spent(data.begin() + pos, data.begin() + pos + n);
                    auto r = co_await s.write_all_consuming(spent);
                    EXPECT_TRUE(r);
                    EXPECT_FALSE(std::equal(spent.begin(), spent.end(),
                                            data.begin() + pos));  // encrypted there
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
        {
            auto r_ = co_await b->write_all(half);
            EXPECT_TRUE(r_);
        }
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
        for (const char* text :
             {"/dns4/localhost/tcp/1", "/dns/localhost/tcp/1", "/ip4/127.0.0.1"}) {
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

namespace {

CredentialsPtr credentials_of(const crypto::Ed25519Keypair& id) {
    return std::make_shared<const UpgradeCredentials>(id.clone(), key_of(9));
}

crypto::PeerId peer_of(const crypto::Ed25519Keypair& id) {
    return crypto::PeerId::from_public_key(id.public_key());
}

// Opens one stream on `session`, sends `text` and returns what comes back before the
// end of the stream.
asio::awaitable<std::string> ask(std::shared_ptr<yamux::YamuxSession> session, std::string text) {
    auto opened = co_await session->open_stream();
    if (!opened) co_return "open failed: " + opened.error().message;
    auto s = std::move(*opened);
    if (!co_await s->write_all(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) ||
        !co_await s->shutdown_write())
        co_return "write failed";
    auto back = co_await read_all(*s);
    co_return std::string(back.begin(), back.end());
}

// Answers each stream the peer opens with "re: " and what it sent.
asio::awaitable<void> answer(std::shared_ptr<yamux::YamuxSession> session) {
    for (;;) {
        auto accepted = co_await session->accept_stream();
        if (!accepted) co_return;
        std::shared_ptr<ByteStream> s(std::move(*accepted));
        auto got = co_await read_all(*s);
        std::string reply = "re: " + std::string(got.begin(), got.end());
        co_await s->write_all(
            std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
        co_await s->shutdown_write();
    }
}

}  // namespace

// Two nodes that dial each other's listen ports from their own at the same moment share
// one TCP connection (a simultaneous open) on which both run the dialer's upgrade. The
// handshake picks one dialer and the connection works both ways, whichever side wins
// (each round draws fresh ephemeral keys, so both outcomes occur).
TEST(Upgrade, CrossedDialsSettleOnOneDialerAndCarryStreamsBothWays) {
    const auto id_a = crypto::Ed25519Keypair::generate();
    const auto id_b = crypto::Ed25519Keypair::generate();
    int a_won = 0, b_won = 0;
    for (int round = 0; round < 16; ++round) {
        run([&]() -> asio::awaitable<void> {
            auto [sa, sb] = co_await tcp_pair();
            auto ex = co_await asio::this_coro::executor;
            // Both at once, each in an optional (the operator hands results over by
            // default construction).
            auto upgrade = [](ByteStreamPtr s, const crypto::Ed25519Keypair& self,
                              const crypto::Ed25519Keypair& other)
                -> asio::awaitable<std::optional<Result<SecuredStream>>> {
                co_return co_await secure_outbound(std::move(s), credentials_of(self),
                                                   peer_of(other));
            };
            auto [ra, rb] =
                co_await (upgrade(std::move(sa), id_a, id_b) && upgrade(std::move(sb), id_b, id_a));
            auto a_done = std::move(*ra);
            auto b = std::move(*rb);
            EXPECT_TRUE(a_done && b)
                << (a_done ? "" : a_done.error().message) << (b ? "" : b.error().message);
            if (!a_done || !b) co_return;
            EXPECT_EQ(a_done->remote, peer_of(id_b));
            EXPECT_EQ(b->remote, peer_of(id_a));
            EXPECT_NE(a_done->initiator, b->initiator);
            (a_done->initiator ? a_won : b_won)++;
            auto ma = yamux::YamuxSession::create(std::move(a_done->stream), a_done->initiator);
            auto mb = yamux::YamuxSession::create(std::move(b->stream), b->initiator);
            ma->start();
            mb->start();
            asio::co_spawn(ex, answer(ma), asio::detached);
            asio::co_spawn(ex, answer(mb), asio::detached);
            EXPECT_EQ(co_await ask(ma, "from a"), "re: from a");
            EXPECT_EQ(co_await ask(mb, "from b"), "re: from b");
            ma->close();
            mb->close();
        });
    }
    EXPECT_EQ(a_won + b_won, 16);
    // Either side may win: the tie-break follows the keys, not who dialled first
    // (all the same in 16 fair rounds: one chance in 32,768).
    EXPECT_GT(a_won, 0);
    EXPECT_GT(b_won, 0);
}

// A socket bound to a port and connected to that same port talks to itself (what a node
// whose bootstrap list holds its own address would do from its listen port): the
// upgrade sees its own handshake message come back and fails instead of connecting.
TEST(Upgrade, ADialThatReachesItselfFails) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::socket probe(ex, {asio::ip::address_v4::loopback(), 0});
        const auto self = probe.local_endpoint();
        probe.close();
        asio::ip::tcp::socket socket(ex);
        socket.open(asio::ip::tcp::v4());
        socket.bind(self);
        boost::system::error_code ec;
        co_await socket.async_connect(self, asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        const auto id = crypto::Ed25519Keypair::generate();
        auto r = co_await secure_outbound(std::make_unique<TcpStream>(std::move(socket)),
                                          credentials_of(id), std::nullopt);
        EXPECT_FALSE(r);
        if (r) co_return;
        EXPECT_EQ(r.error().kind, ErrorKind::protocol) << r.error().message;
        EXPECT_NE(r.error().message.find("ourselves"), std::string::npos) << r.error().message;
    });
}
