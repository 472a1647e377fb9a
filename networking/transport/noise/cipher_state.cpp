#include "networking/transport/noise/cipher_state.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace networking::transport::noise {
namespace {

constexpr int kIvLength = 12;

}  // namespace

CipherState::CipherState(CipherKey key) : key_(std::move(key)), has_key_(true) {}

Result<void> CipherState::next_nonce(std::array<std::uint8_t, 12>& iv) {
    // 2^64-1 is reserved by Noise; a connection reaching it must end, not wrap.
    if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return fail("noise: nonce exhausted");
    iv.fill(0);
    std::uint64_t n = nonce_;
    for (int i = 0; i < 8; ++i) {
        iv[4 + i] = static_cast<std::uint8_t>(n & 0xff);
        n >>= 8;
    }
    return {};
}

Result<void> CipherState::encrypt(std::span<const std::uint8_t> ad,
                                  std::span<const std::uint8_t> plaintext,
                                  std::span<std::uint8_t> out) {
    if (!has_key_) {
        if (out.size() != plaintext.size()) return fail("noise: bad output size");
        if (!plaintext.empty() && out.data() != plaintext.data())
            std::memmove(out.data(), plaintext.data(), plaintext.size());
        return {};
    }
    if (out.size() != plaintext.size() + kTagSize) return fail("noise: bad output size");
    std::array<std::uint8_t, 12> iv;
    if (auto r = next_nonce(iv); !r) return r;
    if (!enc_) {
        enc_.reset(EVP_CIPHER_CTX_new());
        if (!enc_ ||
            EVP_EncryptInit_ex(enc_.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) !=
                1 ||
            EVP_CIPHER_CTX_ctrl(enc_.get(), EVP_CTRL_AEAD_SET_IVLEN, kIvLength, nullptr) != 1 ||
            EVP_EncryptInit_ex(enc_.get(), nullptr, nullptr, key_.data(), nullptr) != 1) {
            enc_.reset();
            return fail("noise: cipher setup failed");
        }
    }
    EVP_CIPHER_CTX* c = enc_.get();
    int len = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1)
        return fail("noise: encrypt failed");
    if (!ad.empty() &&
        EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return fail("noise: encrypt failed");
    if (!plaintext.empty() && EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1)
        return fail("noise: encrypt failed");
    if (EVP_EncryptFinal_ex(c, out.data() + plaintext.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1)
        return fail("noise: encrypt failed");
    ++nonce_;
    return {};
}

Result<void> CipherState::decrypt(std::span<const std::uint8_t> ad,
                                  std::span<const std::uint8_t> ciphertext,
                                  std::span<std::uint8_t> out) {
    if (!has_key_) {
        if (out.size() != ciphertext.size()) return fail("noise: bad output size");
        if (!ciphertext.empty() && out.data() != ciphertext.data())
            std::memmove(out.data(), ciphertext.data(), ciphertext.size());
        return {};
    }
    if (ciphertext.size() < kTagSize)
        return fail(ErrorKind::protocol, "noise: ciphertext shorter than its tag");
    const std::size_t body = ciphertext.size() - kTagSize;
    if (out.size() != body) return fail("noise: bad output size");
    std::array<std::uint8_t, 12> iv;
    if (auto r = next_nonce(iv); !r) return r;
    if (!dec_) {
        dec_.reset(EVP_CIPHER_CTX_new());
        if (!dec_ ||
            EVP_DecryptInit_ex(dec_.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) !=
                1 ||
            EVP_CIPHER_CTX_ctrl(dec_.get(), EVP_CTRL_AEAD_SET_IVLEN, kIvLength, nullptr) != 1 ||
            EVP_DecryptInit_ex(dec_.get(), nullptr, nullptr, key_.data(), nullptr) != 1) {
            dec_.reset();
            return fail("noise: cipher setup failed");
        }
    }
    EVP_CIPHER_CTX* c = dec_.get();
    // The tag is copied first: `out` may alias the ciphertext and the tag must
    // survive the in-place decryption.
    std::array<std::uint8_t, kTagSize> tag;
    std::copy_n(ciphertext.data() + body, kTagSize, tag.begin());
    int len = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1)
        return fail("noise: decrypt failed");
    if (!ad.empty() &&
        EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return fail("noise: decrypt failed");
    if (body > 0 &&
        EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1)
        return fail("noise: decrypt failed");
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c, out.data() + body, &len) != 1) {
        // Leave no unauthenticated plaintext behind.
        wipe(out.data(), out.size());
        return fail(ErrorKind::protocol, "noise: frame failed to decrypt (bad tag)");
    }
    ++nonce_;
    return {};
}

}  // namespace networking::transport::noise
