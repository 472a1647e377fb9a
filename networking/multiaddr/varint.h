#pragma once
// Unsigned LEB128 varints as multiformats use them: minimal encoding only, at most
// nine bytes (63 bits). Shared by the multiaddr codec and multistream-select framing.

#include "networking/util/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace networking::multiaddr {

// The multiformats limit: nine bytes carry 63 bits.
inline constexpr std::size_t kMaxVarintBytes = 9;

struct DecodedVarint {
    std::uint64_t value;
    std::size_t length;  // bytes consumed
};

enum class VarintStatus { ok, incomplete, invalid };

struct VarintParse {
    VarintStatus status;
    DecodedVarint decoded;
};

// Decodes from the front of `in`. `incomplete` means more bytes may complete it;
// `invalid` covers non-minimal encodings and overlong ones.
VarintParse decode_varint(std::span<const std::uint8_t> in,
                          std::size_t max_bytes = kMaxVarintBytes);

// Appends the encoding of `value` to `out`.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
// Writes into `out` (at least 10 bytes) and returns the length.
std::size_t encode_varint(std::uint64_t value, std::uint8_t* out);

}  // namespace networking::multiaddr
