#include "networking/crypto/hash.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace networking::crypto {
namespace {

Digest32 digest(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Digest32 out{};
    unsigned int len = 0;
    // These fail only on allocation failure inside OpenSSL; there is no sensible
    // digest to return then.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) std::abort();
    for (auto part : parts)
        if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) std::abort();
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) std::abort();
    return out;
}

}  // namespace

Digest32 sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
    return digest(EVP_sha256(), parts);
}

Digest32 sha3_256(std::initializer_list<std::span<const std::uint8_t>> parts) {
    return digest(EVP_sha3_256(), parts);
}

}  // namespace networking::crypto
