// Cost of one data-plane trust derivation, against the anchor of the primitives it
// cannot avoid (one P-256 key generation and two Ed25519 signatures), measured here.

#include "networking/crypto/openssl_ptr.h"
#include "networking/data_plane/trust.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double median_us(int rounds, F&& f) {
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        f();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void primitives() {
    using namespace networking::crypto;
    EvpPkeyPtr ec(EVP_EC_gen("P-256"));
    EvpPkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::array<unsigned char, 64> sig{};
    std::array<unsigned char, 600> tbs{};  // about a certificate body
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        std::size_t len = sig.size();
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, ed.get());
        EVP_DigestSign(ctx.get(), sig.data(), &len, tbs.data(), tbs.size());
    }
}

}  // namespace

int main() {
    constexpr int kRounds = 400;
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    // Warm up both paths (provider loading, tables).
    (void)networking::data_plane::DataPlaneTrust::derive(key);
    primitives();

    const double derive = median_us(kRounds, [&] {
        auto t = networking::data_plane::DataPlaneTrust::derive(key);
        if (!t) std::abort();
    });
    const double anchor = median_us(kRounds, primitives);
    std::printf("derive: median %.1f us over %d rounds\n", derive, kRounds);
    std::printf("anchor (P-256 keygen + 2 Ed25519 signatures): median %.1f us\n", anchor);
    std::printf("ratio derive/anchor: %.2f\n", derive / anchor);
}
