// Feeds arbitrary bytes to both multiaddr parsers; whatever parses must round-trip.
#include "networking/multiaddr/multiaddr.h"

#include <cstdlib>

using networking::multiaddr::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    if (auto a = Multiaddr::from_bytes(in)) {
        if (a->to_bytes() != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
        auto again = Multiaddr::parse(a->to_string());
        if (!again || *again != *a) std::abort();
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto a = Multiaddr::parse(text)) {
        auto again = Multiaddr::from_bytes(a->to_bytes());
        if (!again || *again != *a) std::abort();
        auto printed = Multiaddr::parse(a->to_string());
        if (!printed || *printed != *a) std::abort();
    }
    return 0;
}
