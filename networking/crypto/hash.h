#pragma once
// The digests the system uses, over byte spans.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace networking::crypto {

using Digest32 = std::array<std::uint8_t, 32>;

// Hashes the concatenation of the given parts.
Digest32 sha256(std::initializer_list<std::span<const std::uint8_t>> parts);
Digest32 sha3_256(std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace networking::crypto
