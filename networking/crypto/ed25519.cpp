#include "networking/crypto/ed25519.h"

#include "networking/crypto/sodium_init.h"

namespace networking::crypto {

Ed25519Keypair Ed25519Keypair::generate() {
    ensure_sodium();
    SecretBytes<kSeedSize> seed;
    randombytes_buf(seed.data(), seed.size());
    return from_seed(seed.view());
}

Ed25519Keypair Ed25519Keypair::from_seed(std::span<const std::uint8_t, kSeedSize> seed) {
    ensure_sodium();
    SecretBytes<64> signing_key;
    Ed25519PublicKey public_key{};
    crypto_sign_seed_keypair(public_key.data(), signing_key.data(), seed.data());
    return Ed25519Keypair(std::move(signing_key), public_key);
}

SecretBytes<Ed25519Keypair::kSeedSize> Ed25519Keypair::seed() const {
    // libsodium's signing key starts with the seed.
    return SecretBytes<kSeedSize>(signing_key_.view().first<kSeedSize>());
}

Ed25519Signature Ed25519Keypair::sign(std::span<const std::uint8_t> message) const {
    Ed25519Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                         signing_key_.data());
    return signature;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    ensure_sodium();
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
}

}  // namespace networking::crypto
