#include "networking/data_plane/buffer_pool.h"

#include <utility>

namespace networking::data_plane {

std::vector<std::uint8_t> BufferPool::take(std::size_t size) {
    std::vector<std::uint8_t> buffer;
    if (size >= min_size_) {
        std::lock_guard lock(mutex_);
        // The smallest kept buffer that fits, so a small payload leaves the large ones.
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->capacity() >= size &&
                (best == kept_.end() || it->capacity() < best->capacity())) {
                best = it;
            }
        }
        if (best != kept_.end()) {
            buffer = std::move(*best);
            kept_bytes_ -= buffer.capacity();
            *best = std::move(kept_.back());
            kept_.pop_back();
        }
    }
    buffer.clear();
    buffer.reserve(size);
    return buffer;
}

void BufferPool::give(std::vector<std::uint8_t> buffer) {
    const std::size_t capacity = buffer.capacity();
    if (capacity < min_size_) return;
    std::lock_guard lock(mutex_);
    if (kept_bytes_ + capacity > max_kept_) return;
    kept_bytes_ += capacity;
    kept_.push_back(std::move(buffer));
}

std::size_t BufferPool::kept_bytes() const {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
}

}  // namespace networking::data_plane
