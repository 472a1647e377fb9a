#include "crypto_limit.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

namespace tavix::bench {
namespace {

constexpr std::size_t kFrame = 65535 - 16;  // largest Noise plaintext per frame

// CPU time of this thread: what one core can do, whatever else shares the machine.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <typename F>
double best_seconds(int rounds, F f) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const double t0 = thread_cpu_seconds();
        f();
        best = std::min(best, thread_cpu_seconds() - t0);
    }
    return best;
}

}  // namespace

CryptoLimit measure_crypto_limit(std::size_t bytes) {
    if (sodium_init() < 0) return {};
    std::vector<unsigned char> buf(bytes, 0x5a), out(kFrame + 16);
    unsigned char key[32] = {1}, nonce24[24] = {2};
    const double t_x = best_seconds(3, [&] {
        std::uint64_t block = 0;
        for (std::size_t off = 0; off < bytes; off += kFrame) {
            const std::size_t n = std::min(kFrame, bytes - off);
            crypto_stream_xsalsa20_xor_ic(buf.data() + off, buf.data() + off, n, nonce24, block,
                                          key);
            block += n / 64;
        }
    });
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
    const double t_c = best_seconds(3, [&] {
        std::uint64_t counter = 0;
        for (std::size_t off = 0; off < bytes; off += kFrame) {
            const std::size_t n = std::min(kFrame, bytes - off);
            unsigned char iv[12] = {0};
            for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
            ++counter;
            int len = 0;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
            EVP_EncryptUpdate(ctx, out.data(), &len, buf.data() + off, static_cast<int>(n));
            EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
        }
    });
    EVP_CIPHER_CTX_free(ctx);
    const double b = static_cast<double>(bytes);
    return {b / t_x, b / t_c, b / (t_x + t_c)};
}

}  // namespace tavix::bench
