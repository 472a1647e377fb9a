#pragma once
#include <cstddef>

namespace networking::protocols {

// Buffer for the bulk protocols: big enough to fill a Noise frame per write.
inline constexpr std::size_t kBulkChunk = 64 * 1024;

}  // namespace networking::protocols
