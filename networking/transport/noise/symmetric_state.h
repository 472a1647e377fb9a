#pragma once
// Noise SymmetricState for Noise_XX_25519_ChaChaPoly_SHA256: the chaining key, the
// handshake hash and the handshake-phase cipher. Split() hands out the two
// transport-phase ciphers.

#include "networking/transport/noise/cipher_state.h"
#include "networking/util/result.h"
#include "networking/util/secret.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace networking::transport::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kHashSize = 32;

using HandshakeHash = std::array<std::uint8_t, kHashSize>;

// HKDF as Noise defines it (HMAC-SHA256, two outputs, empty info).
std::pair<SecretBytes<32>, SecretBytes<32>> noise_hkdf2(std::span<const std::uint8_t> chaining_key,
                                                        std::span<const std::uint8_t> input);

class SymmetricState {
  public:
    // InitializeSymmetric(kProtocolName): the name is exactly 32 bytes, so h is the
    // name itself and ck = h.
    SymmetricState();

    void mix_hash(std::span<const std::uint8_t> data);
    void mix_key(std::span<const std::uint8_t> input_key_material);
    // Appends the ciphertext of `plaintext` to `out` and hashes it.
    Result<void> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                  std::vector<std::uint8_t>& out);
    // Decrypts `ciphertext` into a fresh buffer and hashes the ciphertext.
    Result<std::vector<std::uint8_t>> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
    bool has_key() const { return cipher_.has_key(); }
    const HandshakeHash& handshake_hash() const { return h_; }

    // (c1, c2): the initiator sends with c1, the responder with c2.
    std::pair<CipherState, CipherState> split();

  private:
    SecretBytes<kHashSize> ck_;
    HandshakeHash h_{};
    CipherState cipher_;
};

}  // namespace networking::transport::noise
