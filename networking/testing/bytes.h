#pragma once
// Test support: payloads and reading a stream to its end.

#include "networking/transport/byte_stream.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace networking::testing {

using Bytes = std::vector<std::uint8_t>;

// Deterministic pseudo-random payload: the same seed gives the same bytes, so a
// failure can be replayed.
inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Reads until the remote closes its side; fails on the first read error.
inline boost::asio::awaitable<Result<Bytes>> read_to_end(transport::ByteStream& s,
                                                         std::size_t chunk = 7000) {
    Bytes out, buf(chunk);
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

}  // namespace networking::testing
