#include "networking/crypto/base58.h"
#include "networking/crypto/ed25519.h"
#include "networking/crypto/hash.h"
#include "networking/crypto/peer_id.h"
#include "networking/crypto/public_key.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace networking::crypto;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base58, KnownVectorsAndLeadingZeros) {
    EXPECT_EQ(base58_encode(bytes_of("Hello World!")), "2NEpo7TZRRrLZSi2U");
    EXPECT_EQ(base58_encode(std::vector<std::uint8_t>{0, 0, 1}), "112");
    EXPECT_EQ(base58_encode({}), "");
    EXPECT_EQ(*base58_decode("112"), (std::vector<std::uint8_t>{0, 0, 1}));
}

TEST(Base58, RoundTripsRandomInput) {
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        std::vector<std::uint8_t> in(rng() % 64);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
        auto out = base58_decode(base58_encode(in));
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, in);
    }
}

TEST(Base58, RejectsBadInput) {
    for (std::string_view bad : {"0", "O", "I", "l", "abc+", "\xff"})
        EXPECT_FALSE(base58_decode(bad).has_value()) << bad;
    EXPECT_FALSE(base58_decode(std::string(kMaxBase58Input + 1, '2')).has_value());
}

// The Ed25519 test vector of the libp2p peer-id specification.
TEST(Ed25519, DerivesTheSpecVectorPublicKey) {
    auto seed = from_hex("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d");
    auto kp = Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(encode_public_key(kp.public_key()),
              from_hex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"));
    auto copy = kp.seed();
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), copy.data()));
}

TEST(Ed25519, SignaturesVerifyOnlyForTheSignedMessageAndKey) {
    auto a = Ed25519Keypair::generate();
    auto b = Ed25519Keypair::generate();
    EXPECT_NE(a.public_key(), b.public_key());
    auto sig = a.sign(bytes_of("hello"));
    EXPECT_TRUE(ed25519_verify(a.public_key(), bytes_of("hello"), sig));
    EXPECT_FALSE(ed25519_verify(a.public_key(), bytes_of("hellO"), sig));
    EXPECT_FALSE(ed25519_verify(b.public_key(), bytes_of("hello"), sig));
    EXPECT_FALSE(ed25519_verify(a.public_key(), bytes_of("hello"), std::span(sig).first(63)));
    auto c = a.clone();
    EXPECT_EQ(c.public_key(), a.public_key());
    EXPECT_TRUE(ed25519_verify(a.public_key(), bytes_of("x"), c.sign(bytes_of("x"))));
}

TEST(PublicKey, DecodeRejectsMalformedAndForeignKeys) {
    auto good = encode_public_key(Ed25519Keypair::generate().public_key());
    EXPECT_TRUE(decode_public_key(good).has_value());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"type only", {0x08, 0x01}},
        {"secp256k1", {0x08, 0x02, 0x12, 0x01, 0x00}},
        {"short key", {0x08, 0x01, 0x12, 0x02, 0x00, 0x00}},
        {"length past end", {0x08, 0x01, 0x12, 0x40, 0x00}},
        {"unterminated varint", {0x08, 0xff, 0xff}},
        {"unknown field", {0x18, 0x01}},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_public_key(c.bytes).has_value()) << c.name;
}

TEST(PeerId, Ed25519IdsUseTheIdentityMultihashAndRoundTrip) {
    auto kp = Ed25519Keypair::generate();
    auto id = PeerId::from_public_key(kp.public_key());
    ASSERT_EQ(id.bytes().size(), 38u);
    EXPECT_EQ(id.bytes()[0], 0x00);
    EXPECT_EQ(id.bytes()[1], 36);
    auto text = id.to_base58();
    EXPECT_EQ(text.rfind("12D3KooW", 0), 0u) << text;
    auto parsed = PeerId::from_base58(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, id);
    EXPECT_EQ(parsed->ed25519_key(), kp.public_key());
}

TEST(PeerId, ParsesSha256IdsAndRejectsOthers) {
    // An RSA-style id (Qm...): sha2-256 multihash, no key inside.
    std::vector<std::uint8_t> sha(34, 0xab);
    sha[0] = 0x12;
    sha[1] = 0x20;
    auto id = PeerId::from_bytes(sha);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_base58().substr(0, 2), "Qm");
    EXPECT_FALSE(id->ed25519_key().has_value());

    std::vector<std::vector<std::uint8_t>> bad = {
        {}, {0x00}, {0x00, 0x05, 1, 2}, {0x12, 0x10, 1}, {0x13, 0x01, 0x00}, {0x00, 0x80, 0x01}};
    for (const auto& b : bad) EXPECT_FALSE(PeerId::from_bytes(b).has_value());
    EXPECT_FALSE(PeerId::from_base58("not-base58!").has_value());
}

TEST(Hash, MatchesKnownDigests) {
    auto d = sha256({bytes_of("ab"), bytes_of("c")});
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()),
              from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    auto e = sha3_256({bytes_of("")});
    EXPECT_EQ(std::vector<std::uint8_t>(e.begin(), e.end()),
              from_hex("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"));
}

}  // namespace
