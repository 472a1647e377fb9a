#pragma once
// Ed25519 node identity: the 32-byte seed is the secret form that crosses into
// Python; the libsodium 64-byte signing key (seed || public key) is kept for signing.

#include "networking/util/result.h"
#include "networking/util/secret.h"

#include <array>
#include <cstdint>
#include <span>

namespace networking::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

class Ed25519Keypair {
  public:
    static constexpr std::size_t kSeedSize = 32;

    // Fresh key from the operating system's random source.
    static Ed25519Keypair generate();
    static Ed25519Keypair from_seed(std::span<const std::uint8_t, kSeedSize> seed);

    Ed25519Keypair clone() const { return Ed25519Keypair(signing_key_.clone(), public_key_); }

    const Ed25519PublicKey& public_key() const { return public_key_; }
    // Copies the seed out; the caller owns (and wipes) the copy.
    SecretBytes<kSeedSize> seed() const;
    Ed25519Signature sign(std::span<const std::uint8_t> message) const;

  private:
    Ed25519Keypair(SecretBytes<64> signing_key, const Ed25519PublicKey& public_key)
        : signing_key_(std::move(signing_key)), public_key_(public_key) {}

    SecretBytes<64> signing_key_;
    Ed25519PublicKey public_key_;
};

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace networking::crypto
