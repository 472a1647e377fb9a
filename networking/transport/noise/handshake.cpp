#include "networking/transport/noise/handshake.h"

#include "networking/crypto/sodium_init.h"

#include <sodium.h>

#include <algorithm>

namespace networking::transport::noise {
namespace {

constexpr std::size_t kDhSize = 32;
// Message sizes before the payload: e; e + encrypted s; encrypted s.
constexpr std::size_t kMsg2Fixed = kDhSize + kDhSize + kTagSize;
constexpr std::size_t kMsg3Fixed = kDhSize + kTagSize;

void generate_x25519(SecretBytes<32>& secret, X25519PublicKey& public_key) {
    crypto::ensure_sodium();
    randombytes_buf(secret.data(), secret.size());
    crypto_scalarmult_base(public_key.data(), secret.data());
}

X25519PublicKey key_from(std::span<const std::uint8_t> bytes) {
    X25519PublicKey key{};
    std::copy_n(bytes.begin(), key.size(), key.begin());
    return key;
}

}  // namespace

Handshake::Handshake(Role role, const crypto::Ed25519Keypair& identity)
    : Handshake(role,
                [&identity](const X25519PublicKey& key) { return make_payload(identity, key); }) {}

Handshake::Handshake(Role role, const PayloadMaker& make) : role_(role) {
    generate_x25519(static_secret_, static_public_);
    payload_ = encode_payload(make(static_public_));
    // The prologue is empty, but Noise still hashes it.
    state_.mix_hash({});
}

bool Handshake::wants_write() const {
    switch (step_) {
        case Step::msg1:
        case Step::msg3:
            return role_ == Role::initiator;
        case Step::msg2:
            return role_ == Role::responder;
        default:
            return false;
    }
}

Result<std::vector<std::uint8_t>> Handshake::write_message() {
    if (!wants_write()) return fail("noise: not our turn to send");
    Result<std::vector<std::uint8_t>> out = step_ == Step::msg1   ? write_msg1()
                                            : step_ == Step::msg2 ? write_msg2()
                                                                  : write_msg3();
    if (!out) {
        step_ = Step::failed;
        return out;
    }
    step_ = step_ == Step::msg1 ? Step::msg2 : step_ == Step::msg2 ? Step::msg3 : Step::done;
    return out;
}

Result<void> Handshake::read_message(std::span<const std::uint8_t> message) {
    if (step_ == Step::done || step_ == Step::failed || wants_write())
        return fail(ErrorKind::protocol, "noise: unexpected handshake message");
    Result<void> r = step_ == Step::msg1   ? read_msg1(message)
                     : step_ == Step::msg2 ? read_msg2(message)
                                           : read_msg3(message);
    if (!r) {
        step_ = Step::failed;
        return r;
    }
    step_ = step_ == Step::msg1 ? Step::msg2 : step_ == Step::msg2 ? Step::msg3 : Step::done;
    return {};
}

Result<void> Handshake::mix_dh(const SecretBytes<32>& secret, const X25519PublicKey& remote) {
    SecretBytes<32> shared;
    if (crypto_scalarmult(shared.data(), secret.data(), remote.data()) != 0)
        return fail(ErrorKind::protocol, "noise: remote key is a low-order point");
    state_.mix_key(shared.view());
    return {};
}

Result<void> Handshake::read_remote_identity(std::span<const std::uint8_t> encrypted_payload) {
    auto plain = state_.decrypt_and_hash(encrypted_payload);
    if (!plain) return std::unexpected(plain.error());
    auto payload = decode_payload(*plain);
    if (!payload) return std::unexpected(payload.error());
    auto id = verify_payload(*payload, remote_static_);
    if (!id) return std::unexpected(id.error());
    remote_id_ = std::move(*id);
    return {};
}

// -> e (empty payload: there is no key yet to protect one)
Result<std::vector<std::uint8_t>> Handshake::write_msg1() {
    generate_x25519(ephemeral_secret_, ephemeral_public_);
    std::vector<std::uint8_t> out(ephemeral_public_.begin(), ephemeral_public_.end());
    state_.mix_hash(ephemeral_public_);
    if (auto r = state_.encrypt_and_hash({}, out); !r) return std::unexpected(r.error());
    return out;
}

Result<void> Handshake::read_msg1(std::span<const std::uint8_t> m) {
    if (m.size() < kDhSize)
        return fail(ErrorKind::protocol, "noise: first handshake message too short");
    remote_ephemeral_ = key_from(m);
    state_.mix_hash(remote_ephemeral_);
    // Any payload here is unauthenticated and unused; it is only hashed.
    auto payload = state_.decrypt_and_hash(m.subspan(kDhSize));
    if (!payload) return std::unexpected(payload.error());
    return {};
}

// <- e, ee, s, es, payload
Result<std::vector<std::uint8_t>> Handshake::write_msg2() {
    generate_x25519(ephemeral_secret_, ephemeral_public_);
    std::vector<std::uint8_t> out(ephemeral_public_.begin(), ephemeral_public_.end());
    state_.mix_hash(ephemeral_public_);
    if (auto r = mix_dh(ephemeral_secret_, remote_ephemeral_); !r)
        return std::unexpected(r.error());
    if (auto r = state_.encrypt_and_hash(static_public_, out); !r)
        return std::unexpected(r.error());
    if (auto r = mix_dh(static_secret_, remote_ephemeral_); !r) return std::unexpected(r.error());
    if (auto r = state_.encrypt_and_hash(payload_, out); !r) return std::unexpected(r.error());
    return out;
}

Result<void> Handshake::read_msg2(std::span<const std::uint8_t> m) {
    if (m.size() < kMsg2Fixed + kTagSize)
        return fail(ErrorKind::protocol, "noise: second handshake message too short");
    remote_ephemeral_ = key_from(m);
    state_.mix_hash(remote_ephemeral_);
    if (auto r = mix_dh(ephemeral_secret_, remote_ephemeral_); !r) return r;
    auto rs = state_.decrypt_and_hash(m.subspan(kDhSize, kDhSize + kTagSize));
    if (!rs) return std::unexpected(rs.error());
    remote_static_ = key_from(*rs);
    if (auto r = mix_dh(ephemeral_secret_, remote_static_); !r) return r;
    return read_remote_identity(m.subspan(kMsg2Fixed));
}

// -> s, se, payload
Result<std::vector<std::uint8_t>> Handshake::write_msg3() {
    std::vector<std::uint8_t> out;
    if (auto r = state_.encrypt_and_hash(static_public_, out); !r)
        return std::unexpected(r.error());
    if (auto r = mix_dh(static_secret_, remote_ephemeral_); !r) return std::unexpected(r.error());
    if (auto r = state_.encrypt_and_hash(payload_, out); !r) return std::unexpected(r.error());
    return out;
}

Result<void> Handshake::read_msg3(std::span<const std::uint8_t> m) {
    if (m.size() < kMsg3Fixed + kTagSize)
        return fail(ErrorKind::protocol, "noise: third handshake message too short");
    auto rs = state_.decrypt_and_hash(m.first(kDhSize + kTagSize));
    if (!rs) return std::unexpected(rs.error());
    remote_static_ = key_from(*rs);
    if (auto r = mix_dh(ephemeral_secret_, remote_static_); !r) return r;
    return read_remote_identity(m.subspan(kMsg3Fixed));
}

Result<HandshakeOutcome> Handshake::finish() {
    if (step_ != Step::done || !remote_id_) return fail("noise: handshake not complete");
    auto [c1, c2] = state_.split();
    step_ = Step::failed;  // the ciphers are handed out once
    // Nothing of the handshake's secrets is needed any more.
    static_secret_ = SecretBytes<32>();
    ephemeral_secret_ = SecretBytes<32>();
    if (role_ == Role::initiator)
        return HandshakeOutcome{std::move(*remote_id_), std::move(c1), std::move(c2)};
    return HandshakeOutcome{std::move(*remote_id_), std::move(c2), std::move(c1)};
}

}  // namespace networking::transport::noise
