#include "networking/transport/noise/symmetric_state.h"

#include "networking/crypto/hash.h"

#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>

namespace networking::transport::noise {
namespace {

SecretBytes<32> hmac_sha256(std::span<const std::uint8_t> key,
                            std::initializer_list<std::span<const std::uint8_t>> parts) {
    SecretBytes<32> out;
    // One-shot HMAC over the concatenated parts; the parts are small (<= 33 bytes
    // besides the input key material), so a stack buffer holds them.
    std::array<std::uint8_t, 128> msg;
    std::size_t len = 0;
    for (auto p : parts) {
        if (len + p.size() > msg.size()) std::abort();  // callers pass fixed-size parts
        std::copy(p.begin(), p.end(), msg.begin() + len);
        len += p.size();
    }
    unsigned int out_len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), len, out.data(),
              &out_len) ||
        out_len != 32)
        std::abort();  // fails only on allocation failure inside OpenSSL
    wipe(msg.data(), len);
    return out;
}

}  // namespace

std::pair<SecretBytes<32>, SecretBytes<32>> noise_hkdf2(std::span<const std::uint8_t> chaining_key,
                                                        std::span<const std::uint8_t> input) {
    SecretBytes<32> temp = hmac_sha256(chaining_key, {input});
    const std::uint8_t one = 0x01, two = 0x02;
    SecretBytes<32> out1 = hmac_sha256(temp.view(), {std::span(&one, 1)});
    SecretBytes<32> out2 = hmac_sha256(temp.view(), {out1.view(), std::span(&two, 1)});
    return {std::move(out1), std::move(out2)};
}

SymmetricState::SymmetricState() {
    static_assert(kProtocolName.size() == kHashSize);
    std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
    std::copy(h_.begin(), h_.end(), ck_.data());
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) {
    h_ = crypto::sha256({h_, data});
}

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
    auto [ck, k] = noise_hkdf2(ck_.view(), input_key_material);
    ck_ = std::move(ck);
    cipher_ = CipherState(std::move(k));
}

Result<void> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                              std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + plaintext.size() + (cipher_.has_key() ? kTagSize : 0));
    std::span<std::uint8_t> dest(out.data() + start, out.size() - start);
    if (auto r = cipher_.encrypt(h_, plaintext, dest); !r) return r;
    mix_hash(dest);
    return {};
}

Result<std::vector<std::uint8_t>> SymmetricState::decrypt_and_hash(
    std::span<const std::uint8_t> ciphertext) {
    if (cipher_.has_key() && ciphertext.size() < kTagSize)
        return fail(ErrorKind::protocol, "noise: handshake field shorter than its tag");
    std::vector<std::uint8_t> plain(ciphertext.size() - (cipher_.has_key() ? kTagSize : 0));
    if (auto r = cipher_.decrypt(h_, ciphertext, plain); !r)
        return fail(ErrorKind::protocol, "noise: handshake message failed to decrypt");
    mix_hash(ciphertext);
    return plain;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
    auto [k1, k2] = noise_hkdf2(ck_.view(), {});
    return {CipherState(std::move(k1)), CipherState(std::move(k2))};
}

}  // namespace networking::transport::noise
