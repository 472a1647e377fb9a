#include "networking/multiaddr/varint.h"

namespace networking::multiaddr {

VarintParse decode_varint(std::span<const std::uint8_t> in, std::size_t max_bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i >= max_bytes) return {VarintStatus::invalid, {}};
        const std::uint8_t byte = in[i];
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            // A last byte of zero (other than a lone zero) means the encoding was padded.
            if (byte == 0 && i > 0) return {VarintStatus::invalid, {}};
            return {VarintStatus::ok, {value, i + 1}};
        }
    }
    if (in.size() >= max_bytes) return {VarintStatus::invalid, {}};
    return {VarintStatus::incomplete, {}};
}

std::size_t encode_varint(std::uint64_t value, std::uint8_t* out) {
    std::size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(value);
    return n;
}

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    std::uint8_t buf[10];
    const std::size_t n = encode_varint(value, buf);
    out.insert(out.end(), buf, buf + n);
}

}  // namespace networking::multiaddr
