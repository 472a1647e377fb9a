#pragma once
// Large payload buffers kept for reuse. A fresh allocation of a megabyte is handed out
// by the allocator as pages the kernel must fault in and clear one by one on first
// touch, which costs about as much as copying the bytes themselves; a payload copied
// into a buffer that was used before pays only for the copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace networking::data_plane {

class BufferPool {
  public:
    // Buffers of at least `min_size` bytes are kept, up to `max_kept` bytes of them.
    BufferPool(std::size_t min_size, std::size_t max_kept)
        : min_size_(min_size), max_kept_(max_kept) {}

    // An empty buffer with room for `size` bytes: a kept one if one is large enough.
    std::vector<std::uint8_t> take(std::size_t size);
    // Keeps `buffer` for a later take() if it is large and the pool has room for it.
    void give(std::vector<std::uint8_t> buffer);

    std::size_t kept_bytes() const;

  private:
    const std::size_t min_size_;
    const std::size_t max_kept_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> kept_;
    std::size_t kept_bytes_ = 0;
};

}  // namespace networking::data_plane
