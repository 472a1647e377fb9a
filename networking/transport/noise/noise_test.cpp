// The Noise core without I/O: cipher and key derivation against independent
// implementations, the payload codec, the XX handshake and the transport codec.

#include "networking/crypto/public_key.h"
#include "networking/transport/noise/framing.h"
#include "networking/transport/noise/handshake.h"
#include "networking/transport/noise/payload.h"
#include "networking/transport/noise/symmetric_state.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <random>
#include <vector>

namespace {

using namespace networking::transport::noise;
using networking::crypto::Ed25519Keypair;
using networking::crypto::PeerId;
using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

CipherKey key_of(const Bytes& raw) {
    return CipherKey(std::span<const std::uint8_t, 32>(raw.data(), 32));
}

// libsodium's IETF ChaCha20-Poly1305 with the Noise nonce layout (4 zero bytes, then
// the counter little-endian) must agree byte for byte with our OpenSSL cipher.
TEST(CipherState, MatchesLibsodiumWithNoiseNonceLayout) {
    ASSERT_GE(sodium_init(), 0);
    std::mt19937 rng(1);
    const Bytes key = random_bytes(rng, 32);
    for (std::uint64_t start :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708}}) {
        CipherState enc(key_of(key)), dec(key_of(key));
        enc.set_nonce(start);
        dec.set_nonce(start);
        for (std::size_t len : {0u, 1u, 63u, 64u, 1000u}) {
            const Bytes ad = random_bytes(rng, len % 40), plain = random_bytes(rng, len);
            const std::uint64_t n = enc.nonce();
            Bytes ours(len + kTagSize);
            ASSERT_TRUE(enc.encrypt(ad, plain, ours));

            std::uint8_t nonce[12] = {};
            for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
            Bytes theirs(len + kTagSize);
            unsigned long long clen = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &clen, plain.data(),
                                                      plain.size(), ad.data(), ad.size(), nullptr,
                                                      nonce, key.data());
            EXPECT_EQ(ours, theirs) << "nonce " << n << " len " << len;

            // In place, as the transport decoder does it.
            ASSERT_TRUE(dec.decrypt(ad, ours, std::span(ours).first(len)));
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), ours.begin()));
        }
        EXPECT_EQ(enc.nonce(), start + 5);
        EXPECT_EQ(dec.nonce(), start + 5);
    }
}

TEST(CipherState, RejectsTamperingWrongNonceAndShortInput) {
    std::mt19937 rng(2);
    const Bytes key = random_bytes(rng, 32), plain = random_bytes(rng, 100);
    CipherState enc(key_of(key));
    Bytes ct(plain.size() + kTagSize);
    ASSERT_TRUE(enc.encrypt({}, plain, ct));

    for (std::size_t pos : {std::size_t{0}, std::size_t{50}, ct.size() - 1}) {
        Bytes bad = ct;
        bad[pos] ^= 0x01;
        CipherState dec(key_of(key));
        Bytes out(plain.size());
        EXPECT_FALSE(dec.decrypt({}, bad, out)) << pos;
    }
    CipherState skipped(key_of(key));
    skipped.set_nonce(1);
    Bytes out(plain.size());
    EXPECT_FALSE(skipped.decrypt({}, ct, out));
    CipherState dec(key_of(key));
    Bytes tiny(kTagSize - 1), none;
    EXPECT_FALSE(dec.decrypt({}, tiny, none));

    CipherState last(key_of(key));
    last.set_nonce(~std::uint64_t{0});  // reserved by Noise
    EXPECT_FALSE(last.encrypt({}, plain, ct));
}

// Noise's HKDF with two outputs is RFC 5869 HKDF (salt = chaining key, empty info)
// producing 64 bytes; OpenSSL's KDF is the independent reference.
TEST(SymmetricState, HkdfMatchesOpensslHkdf) {
    std::mt19937 rng(3);
    for (std::size_t ikm_len : {0u, 32u, 77u}) {
        const Bytes ck = random_bytes(rng, 32), ikm = random_bytes(rng, ikm_len);
        auto [k1, k2] = noise_hkdf2(ck, ikm);

        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            // A null pointer would read as "no key"; an empty key is what Split() uses.
            OSSL_PARAM_construct_octet_string(
                OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.empty() ? ck.data() : ikm.data()),
                ikm.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                              const_cast<std::uint8_t*>(ck.data()), ck.size()),
            OSSL_PARAM_construct_end()};
        std::uint8_t expected[64];
        ASSERT_EQ(EVP_KDF_derive(ctx, expected, sizeof expected, params), 1) << ikm_len;
        EVP_KDF_CTX_free(ctx);
        EVP_KDF_free(kdf);
        EXPECT_TRUE(std::equal(k1.view().begin(), k1.view().end(), expected));
        EXPECT_TRUE(std::equal(k2.view().begin(), k2.view().end(), expected + 32));
    }
}

TEST(Payload, RoundTripsAndSkipsUnknownFieldsAndExtensions) {
    auto id = Ed25519Keypair::generate();
    X25519PublicKey static_key{};
    static_key[0] = 9;
    const HandshakePayload ours = make_payload(id, static_key);
    Bytes wire = encode_payload(ours);
    ASSERT_EQ(wire.size(), 104u);  // 0a 24 <key> 12 40 <sig>

    // go appends extensions (field 4) with stream_muxers; unknown varint/fixed fields too.
    const Bytes extra = {0x22, 0x07, 0x12, 0x05, '/', 'y',  'a', 'm', 'u',  // extensions
                         0x28, 0x96, 0x01,                                  // field 5 varint
                         0x35, 1,    2,    3,    4,   0x39, 1,   2,   3,
                         4,    5,    6,    7,    8};  // fixed32, fixed64
    wire.insert(wire.end(), extra.begin(), extra.end());
    auto back = decode_payload(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->identity_key, ours.identity_key);
    EXPECT_EQ(back->identity_sig, ours.identity_sig);
    auto peer = verify_payload(*back, static_key);
    ASSERT_TRUE(peer);
    EXPECT_EQ(*peer, PeerId::from_public_key(id.public_key()));
}

TEST(Payload, MalformedWireFormIsAnError) {
    const std::vector<Bytes> cases = {
        {0x0a},              // tag without length
        {0x0a, 0x05, 1, 2},  // length past the end
        {0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0x01},        // varint too long
        {0x0b, 0x00},  // group wire type
        {0x02, 0x00},  // field 0
        {0x2d, 1, 2},  // truncated fixed32
        {0x80},        // truncated tag
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_payload(c)) << testing::PrintToString(c);
}

TEST(Payload, VerificationRefusesBadIdentities) {
    auto id = Ed25519Keypair::generate();
    X25519PublicKey static_key{}, other_key{};
    static_key[0] = 1;
    other_key[0] = 2;
    const HandshakePayload good = make_payload(id, static_key);

    HandshakePayload wrong_static = make_payload(id, other_key);
    HandshakePayload flipped_sig = good;
    flipped_sig.identity_sig[10] ^= 1;
    HandshakePayload short_sig = good;
    short_sig.identity_sig.pop_back();
    HandshakePayload rsa_key = good;
    rsa_key.identity_key[1] = 0;  // KeyType RSA
    HandshakePayload secp_key = good;
    secp_key.identity_key[1] = 2;  // KeyType Secp256k1
    HandshakePayload no_key = good;
    no_key.identity_key.clear();
    HandshakePayload other_identity = good;
    other_identity.identity_key =
        networking::crypto::encode_public_key(Ed25519Keypair::generate().public_key());

    for (const auto* bad :
         {&wrong_static, &flipped_sig, &short_sig, &rsa_key, &secp_key, &no_key, &other_identity})
        EXPECT_FALSE(verify_payload(*bad, static_key));
    EXPECT_TRUE(verify_payload(good, static_key));
}

struct Pair {
    Ed25519Keypair id_i = Ed25519Keypair::generate();
    Ed25519Keypair id_r = Ed25519Keypair::generate();
    Handshake initiator{Role::initiator, id_i};
    Handshake responder{Role::responder, id_r};
};

TEST(Handshake, CompletesWithExpectedSizesAndWorkingCiphers) {
    Pair p;
    EXPECT_TRUE(p.initiator.wants_write());
    EXPECT_FALSE(p.responder.wants_write());
    EXPECT_FALSE(p.responder.write_message());  // not its turn: an error, no state change

    auto m1 = p.initiator.write_message();
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->size(), 32u);
    ASSERT_TRUE(p.responder.read_message(*m1));
    auto m2 = p.responder.write_message();
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->size(), 200u);
    ASSERT_TRUE(p.initiator.read_message(*m2));
    auto m3 = p.initiator.write_message();
    ASSERT_TRUE(m3);
    EXPECT_EQ(m3->size(), 168u);
    ASSERT_TRUE(p.responder.read_message(*m3));
    ASSERT_TRUE(p.initiator.complete() && p.responder.complete());
    EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());

    auto oi = p.initiator.finish();
    auto orr = p.responder.finish();
    ASSERT_TRUE(oi && orr);
    EXPECT_EQ(oi->remote, PeerId::from_public_key(p.id_r.public_key()));
    EXPECT_EQ(orr->remote, PeerId::from_public_key(p.id_i.public_key()));
    EXPECT_FALSE(p.initiator.finish());  // ciphers are handed out once

    const Bytes hello = {'h', 'i'};
    Bytes ct(hello.size() + kTagSize), pt(hello.size());
    ASSERT_TRUE(oi->send.encrypt({}, hello, ct));
    ASSERT_TRUE(orr->receive.decrypt({}, ct, pt));
    EXPECT_EQ(pt, hello);
    ASSERT_TRUE(orr->send.encrypt({}, hello, ct));
    ASSERT_TRUE(oi->receive.decrypt({}, ct, pt));
    EXPECT_EQ(pt, hello);
}

// Every corruption of message 2 or 3 (flipped byte, truncation, bad identity) fails
// the handshake as a value; nothing completes.
TEST(Handshake, CorruptedMessagesFail) {
    std::mt19937 rng(4);
    for (int round = 0; round < 60; ++round) {
        Pair p;
        auto m1 = p.initiator.write_message();
        ASSERT_TRUE(p.responder.read_message(*m1));
        auto m2 = *p.responder.write_message();
        const bool corrupt_m2 = round % 2 == 0;
        auto mangle = [&](Bytes& m) {
            if (round % 3 == 0)
                m.resize(rng() % m.size());
            else
                m[rng() % m.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        };
        if (corrupt_m2) {
            mangle(m2);
            EXPECT_FALSE(p.initiator.read_message(m2));
            EXPECT_TRUE(p.initiator.failed());
            EXPECT_FALSE(p.initiator.write_message());
            continue;
        }
        ASSERT_TRUE(p.initiator.read_message(m2));
        auto m3 = *p.initiator.write_message();
        mangle(m3);
        EXPECT_FALSE(p.responder.read_message(m3));
        EXPECT_FALSE(p.responder.finish());
    }
}

TEST(Handshake, PeerWithBadIdentityIsRefused) {
    auto real = Ed25519Keypair::generate(), other = Ed25519Keypair::generate();
    const std::vector<std::pair<const char*, Handshake::PayloadMaker>> liars = {
        {"signature by another key",
         [&](const X25519PublicKey& k) {
             auto p = make_payload(other, k);
             p.identity_key = networking::crypto::encode_public_key(real.public_key());
             return p;
         }},
        {"signature over another static key",
         [&](const X25519PublicKey& k) {
             X25519PublicKey wrong = k;
             wrong[31] ^= 0x40;
             return make_payload(real, wrong);
         }},
        {"secp256k1 key type",
         [&](const X25519PublicKey& k) {
             auto p = make_payload(real, k);
             p.identity_key[1] = 2;
             return p;
         }},
        {"no payload", [](const X25519PublicKey&) { return HandshakePayload{}; }},
    };
    for (const auto& [name, liar] : liars) {
        // As responder: the initiator refuses message 2.
        {
            Handshake i(Role::initiator, real);
            Handshake r(Role::responder, liar);
            ASSERT_TRUE(r.read_message(*i.write_message()));
            EXPECT_FALSE(i.read_message(*r.write_message())) << name;
        }
        // As initiator: the responder refuses message 3.
        {
            Handshake i(Role::initiator, liar);
            Handshake r(Role::responder, real);
            ASSERT_TRUE(r.read_message(*i.write_message()));
            ASSERT_TRUE(i.read_message(*r.write_message()));
            EXPECT_FALSE(r.read_message(*i.write_message())) << name;
        }
    }
}

TEST(Handshake, LowOrderEphemeralIsRefused) {
    Handshake r(Role::responder, Ed25519Keypair::generate());
    ASSERT_TRUE(r.read_message(Bytes(32, 0)));  // the all-zero point
    EXPECT_FALSE(r.write_message());
}

std::pair<TransportEncoder, TransportDecoder> codec_pair() {
    std::mt19937 rng(5);
    const Bytes key = random_bytes(rng, 32);
    return {TransportEncoder(CipherState(key_of(key))), TransportDecoder(CipherState(key_of(key)))};
}

// Decodes `wire` fed in chunks of `chunk` bytes; returns the concatenated plaintext.
// With `release`, the decoder is asked to give its buffer back after every step, as a
// stream does between reads: it must do so exactly when it holds no received bytes.
networking::Result<Bytes> decode_all(TransportDecoder& dec, const Bytes& wire, std::size_t chunk,
                                     bool release = false) {
    Bytes out;
    for (std::size_t off = 0; off < wire.size(); off += chunk) {
        std::span<const std::uint8_t> in(wire.data() + off, std::min(chunk, wire.size() - off));
        // Call until it needs more bytes: one chunk may hold several frames.
        for (;;) {
            auto r = dec.decode(in);
            if (!r) return std::unexpected(r.error());
            if (*r)
                out.insert(out.end(), (*r)->begin(), (*r)->end());
            else if (in.empty())
                break;
            if (release) {
                dec.release_buffer();
                if (dec.mid_frame())
                    EXPECT_GT(dec.buffer_capacity(), 0u);
                else
                    EXPECT_EQ(dec.buffer_capacity(), 0u);
            }
        }
    }
    return out;
}

TEST(TransportCodec, SplitsIntoMaximalFramesAndDecodesAnyChunking) {
    std::mt19937 rng(6);
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{7}, std::size_t{65537}, std::size_t{1} << 20}) {
        auto [enc, dec] = codec_pair();
        const Bytes plain = random_bytes(rng, chunk == 1 ? 70000 : 3 * kMaxPlaintextPerFrame + 5);
        Bytes wire;
        ASSERT_TRUE(enc.encode(plain, wire));
        // Frame lengths: every frame but the last is the largest we send, 64 KiB with
        // its prefix.
        std::size_t off = 0, frames = 0;
        while (off < wire.size()) {
            const std::size_t len = (std::size_t(wire[off]) << 8) | wire[off + 1];
            EXPECT_LE(len, kMaxFrameSize);
            if (off + 2 + len < wire.size()) {
                EXPECT_EQ(2 + len, 64u * 1024);
            }
            off += 2 + len;
            ++frames;
        }
        EXPECT_EQ(off, wire.size());
        EXPECT_EQ(frames, (plain.size() + kSentPlaintextPerFrame - 1) / kSentPlaintextPerFrame);
        auto back = decode_all(dec, wire, chunk);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, plain);
        EXPECT_FALSE(dec.mid_frame());
        // The same frames again, the decoder giving its buffer back between steps; it
        // takes none before bytes arrive, and holds none once all is read.
        auto [enc2, dec2] = codec_pair();
        EXPECT_EQ(dec2.buffer_capacity(), 0u);
        auto again = decode_all(dec2, wire, chunk, true);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, plain);
        EXPECT_EQ(dec2.buffer_capacity(), 0u);
    }
}

TEST(TransportCodec, EmptyFramesDecodeToNothing) {
    auto [enc, dec] = codec_pair();
    Bytes wire;
    ASSERT_TRUE(enc.encode({}, wire));
    EXPECT_EQ(wire.size(), 2 + kTagSize);
    ASSERT_TRUE(enc.encode(Bytes{42}, wire));
    auto back = decode_all(dec, wire, wire.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Bytes{42});
}

TEST(TransportCodec, BadFramesAreErrorsAndStick) {
    std::mt19937 rng(7);
    auto tampered = [&] {
        auto [enc, dec] = codec_pair();
        Bytes wire;
        EXPECT_TRUE(enc.encode(random_bytes(rng, 500), wire));
        wire[2 + rng() % 516] ^= 0x80;
        return std::pair(std::move(dec), wire);
    };
    {
        auto [dec, wire] = tampered();
        EXPECT_FALSE(decode_all(dec, wire, 13));
        std::span<const std::uint8_t> more(wire);
        EXPECT_FALSE(dec.decode(more));  // the stream stays failed
    }
    {
        auto [enc, dec] = codec_pair();
        Bytes wire = {0x00, 0x0f};  // shorter than a tag
        wire.resize(2 + 15);
        EXPECT_FALSE(decode_all(dec, wire, wire.size()));
    }
    {
        auto [enc, dec] = codec_pair();
        Bytes wire;
        ASSERT_TRUE(enc.encode(random_bytes(rng, 100), wire));
        wire.resize(wire.size() - 1);  // truncated: no plaintext, a partial frame pending
        auto back = decode_all(dec, wire, 10);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->empty());
        EXPECT_TRUE(dec.mid_frame());
    }
}

}  // namespace
