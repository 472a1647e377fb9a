#pragma once
// The crypto cost of one byte through our stack on one core: pnet's XSalsa20 plus
// Noise's ChaCha20-Poly1305 (OpenSSL, frames as the Noise layer sends them).

#include <cstddef>

namespace tavix::bench {

struct CryptoLimit {
    double xsalsa20_bytes_per_s;
    double chacha20poly1305_bytes_per_s;
    double combined_bytes_per_s;  // both over the same bytes, one after the other
};

CryptoLimit measure_crypto_limit(std::size_t bytes);

}  // namespace tavix::bench
