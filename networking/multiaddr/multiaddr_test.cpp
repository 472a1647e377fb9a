#include "networking/multiaddr/multiaddr.h"
#include "networking/multiaddr/ext.h"
#include "networking/multiaddr/varint.h"

#include <gtest/gtest.h>

#include <random>

using namespace networking::multiaddr;
using networking::crypto::Ed25519Keypair;
using networking::crypto::PeerId;

namespace {

std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

const std::string kPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

}  // namespace

TEST(Varint, KnownEncodingsAndRejections) {
    struct Case {
        std::uint64_t value;
        std::string hex;
    };
    for (const auto& c : std::vector<Case>{
             {1, "01"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {16384, "808001"}, {0, "00"}}) {
        std::vector<std::uint8_t> out;
        append_varint(out, c.value);
        EXPECT_EQ(out, hex(c.hex)) << c.value;
        auto d = decode_varint(out);
        ASSERT_EQ(d.status, VarintStatus::ok);
        EXPECT_EQ(d.decoded.value, c.value);
        EXPECT_EQ(d.decoded.length, out.size());
    }
    EXPECT_EQ(decode_varint(hex("8100")).status, VarintStatus::invalid);  // not minimal
    EXPECT_EQ(decode_varint(hex("8080")).status, VarintStatus::incomplete);
    EXPECT_EQ(decode_varint(hex("ffffffffffffffffff01")).status,
              VarintStatus::invalid);  // 10 bytes
    EXPECT_EQ(decode_varint(hex("ff80"), 2).status, VarintStatus::invalid);
}

TEST(Multiaddr, TextAndBinaryRoundTrip) {
    // Binary forms from the multiformats tables.
    struct Case {
        std::string text;
        std::string bin;
    };
    const std::vector<Case> cases = {
        {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
        {"/ip6/::1/tcp/80", "2900000000000000000000000000000001060050"},
        {"/dns4/host.example/tcp/4001", "360c686f73742e6578616d706c65060fa1"},
        {"/dns/a.b", "3503612e62"},
        {"/dns6/x/tcp/0", "370178060000"},
        {"/ip4/127.0.0.1/tcp/4001/p2p/" + kPeer,
         "047f000001060fa1a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e"
         "42d474fce27e"},
    };
    for (const auto& c : cases) {
        auto a = Multiaddr::parse(c.text);
        ASSERT_TRUE(a) << c.text << ": " << a.error().message;
        EXPECT_EQ(a->to_string(), c.text);
        EXPECT_EQ(a->to_bytes(), hex(c.bin)) << c.text;
        auto b = Multiaddr::from_bytes(hex(c.bin));
        ASSERT_TRUE(b) << c.text;
        EXPECT_EQ(*b, *a);
    }
    // ip6 prints in compressed form.
    EXPECT_EQ(Multiaddr::parse("/ip6/fe80:0:0:0:0:0:0:1/tcp/1")->to_string(), "/ip6/fe80::1/tcp/1");
}

TEST(Multiaddr, MalformedTextIsAnError) {
    for (const std::string& bad : std::vector<std::string>{"",
                                                           "ip4/1.2.3.4",
                                                           "/",
                                                           "/ip4",
                                                           "/ip4/",
                                                           "/ip4/1.2.3",
                                                           "/ip4/1.2.3.4/",
                                                           "/ip4/256.0.0.1",
                                                           "/ip4/01.2.3.4",
                                                           "/tcp/65536",
                                                           "/tcp/-1",
                                                           "/tcp/+1",
                                                           "/tcp/80x",
                                                           "/ip6/::1%eth0",
                                                           "/ip6/1.2.3.4",
                                                           "/udp/53",
                                                           "/ipfs/" + kPeer,
                                                           "/p2p/notbase58!",
                                                           "/p2p/1",
                                                           "/dns/",
                                                           "/ip4/1.2.3.4//tcp/1",
                                                           "/p2p/" + kPeer + "/"}) {
        EXPECT_FALSE(Multiaddr::parse(bad)) << bad;
    }
    EXPECT_FALSE(Multiaddr::parse(std::string(kMaxMultiaddrText + 1, 'a')));
    EXPECT_FALSE(Multiaddr::parse("/dns/" + std::string(kMaxDnsName + 1, 'a')));
    std::string many;
    for (std::size_t i = 0; i <= kMaxComponents; ++i) many += "/tcp/1";
    EXPECT_FALSE(Multiaddr::parse(many));
    // Short enough as text, too long once encoded (found by the fuzzer): refused, since
    // the binary form could not be read back.
    std::string long_names;
    for (int i = 0; i < 5; ++i) long_names += "/dns/" + std::string(250, 'a' + i);
    ASSERT_LE(long_names.size(), kMaxMultiaddrText);
    EXPECT_FALSE(Multiaddr::parse(long_names));
}

TEST(Multiaddr, MalformedBinaryIsAnError) {
    for (const std::string& bad : std::vector<std::string>{
             "", "04", "047f0000", "06", "0601", "9102", "8100", "a503", "a50326", "a503020100",
             "35", "3500", "3505616263", "3501ff", "047f0000016f"}) {
        EXPECT_FALSE(Multiaddr::from_bytes(hex(bad))) << bad;
    }
}

TEST(Multiaddr, RandomAddressesRoundTrip) {
    std::mt19937 rng(7);
    auto keypair = Ed25519Keypair::generate();
    const auto peer = PeerId::from_public_key(keypair.public_key());
    for (int i = 0; i < 500; ++i) {
        Multiaddr a;
        if (rng() & 1) {
            std::array<std::uint8_t, 4> b;
            for (auto& x : b) x = static_cast<std::uint8_t>(rng());
            a.push_ip4(b);
        } else {
            std::array<std::uint8_t, 16> b;
            for (auto& x : b) x = static_cast<std::uint8_t>(rng());
            a.push_ip6(b);
        }
        a.push_tcp(static_cast<std::uint16_t>(rng()));
        if (rng() & 1) a.push_p2p(peer);
        auto text = Multiaddr::parse(a.to_string());
        ASSERT_TRUE(text) << a.to_string();
        EXPECT_EQ(*text, a);
        auto bin = Multiaddr::from_bytes(a.to_bytes());
        ASSERT_TRUE(bin);
        EXPECT_EQ(*bin, a);
    }
}

TEST(Multiaddr, PeerIdAccessors) {
    auto a = Multiaddr::parse("/ip4/10.0.0.1/tcp/9/p2p/" + kPeer);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->peer_id());
    EXPECT_EQ(a->peer_id()->to_base58(), kPeer);
    EXPECT_EQ(a->without_p2p().to_string(), "/ip4/10.0.0.1/tcp/9");
    EXPECT_FALSE(a->without_p2p().peer_id());
}

TEST(TryToTcpAddr, OnlyIpThenTcp) {
    struct Case {
        std::string text;
        std::optional<std::string> ip;
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"/ip4/192.168.1.5/tcp/4001", "192.168.1.5", 4001},
        {"/ip6/fe80::1/tcp/1", "fe80::1", 1},
        {"/ip4/1.2.3.4/tcp/5/p2p/" + kPeer, "1.2.3.4", 5},
        {"/ip4/1.2.3.4", std::nullopt, 0},
        {"/dns4/host/tcp/5", std::nullopt, 0},
        {"/tcp/5/ip4/1.2.3.4", std::nullopt, 0},
        {"/p2p/" + kPeer, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto a = Multiaddr::parse(c.text);
        ASSERT_TRUE(a) << c.text;
        auto t = try_to_tcp_addr(*a);
        ASSERT_EQ(t.has_value(), c.ip.has_value()) << c.text;
        if (!t) continue;
        EXPECT_EQ(t->ip.to_string(), *c.ip);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(try_to_tcp_addr(from_tcp_addr(*t)), t);
    }
}
