// Prints this CPU's one-core crypto limit (see crypto_limit.h) as key=value figures in
// MB/s, for scripts that compare our stack against it (transport_compare.py).
// Usage: crypto_limit [MiB to run through each cipher, default 64]
#include "crypto_limit.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    std::size_t mib = 64;
    if (argc > 1) {
        try {
            mib = std::stoul(argv[1]);
        } catch (const std::exception&) {
            mib = 0;
        }
        if (mib == 0) {
            std::fprintf(stderr, "usage: crypto_limit [MiB, a positive whole number]\n");
            return 2;
        }
    }
    const auto limit = tavix::bench::measure_crypto_limit(mib << 20);
    if (limit.combined_bytes_per_s <= 0) {
        std::fprintf(stderr, "crypto_limit: libsodium did not start\n");
        return 1;
    }
    std::printf("xsalsa20_mb_s=%.0f chacha20poly1305_mb_s=%.0f combined_mb_s=%.0f\n",
                limit.xsalsa20_bytes_per_s / 1e6, limit.chacha20poly1305_bytes_per_s / 1e6,
                limit.combined_bytes_per_s / 1e6);
    return 0;
}
