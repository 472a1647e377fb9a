#pragma once
// Noise CipherState for ChaChaPoly: a 32-byte key and a 64-bit message counter.
// OpenSSL's EVP ChaCha20-Poly1305 does the work; the context is set up with the key
// once and only the nonce changes per message, which keeps bulk transfer fast.

#include "networking/util/result.h"
#include "networking/util/secret.h"

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace networking::transport::noise {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;

using CipherKey = SecretBytes<kKeySize>;

class CipherState {
  public:
    CipherState() = default;  // no key: encryption is the identity, as Noise defines it
    explicit CipherState(CipherKey key);
    CipherState(CipherState&&) noexcept = default;
    CipherState& operator=(CipherState&&) noexcept = default;

    bool has_key() const { return has_key_; }
    std::uint64_t nonce() const { return nonce_; }
    // Noise SetNonce; only tests need to start anywhere but 0.
    void set_nonce(std::uint64_t n) { nonce_ = n; }

    // Writes plaintext.size() + kTagSize bytes (or plaintext.size() without a key) to
    // `out`, which must be that large; `out` may alias `plaintext` exactly.
    Result<void> encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                         std::span<std::uint8_t> out);
    // Writes ciphertext.size() - kTagSize bytes to `out`; fails on a bad tag or short
    // input. `out` may alias `ciphertext` exactly.
    Result<void> decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                         std::span<std::uint8_t> out);

  private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
    };
    using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

    Result<void> next_nonce(std::array<std::uint8_t, 12>& iv);

    CipherKey key_;
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
    CtxPtr enc_;
    CtxPtr dec_;
};

}  // namespace networking::transport::noise
