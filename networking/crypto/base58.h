#pragma once
// Base58 with the Bitcoin alphabet (base58btc), as PeerIds are written.

#include "networking/util/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace networking::crypto {

std::string base58_encode(std::span<const std::uint8_t> bytes);
// Rejects characters outside the alphabet and inputs longer than kMaxBase58Input.
Result<std::vector<std::uint8_t>> base58_decode(std::string_view text);

// The quadratic decoder must not be handed megabytes by a peer; PeerIds are ~52
// characters, and nothing we decode is longer than a few hundred.
inline constexpr std::size_t kMaxBase58Input = 512;

}  // namespace networking::crypto
