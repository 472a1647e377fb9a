#include "networking/transport/yamux/recv_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace networking::transport::yamux {

RecvBuffer::RecvBuffer(RecvBuffer&& other) noexcept
    : head_(std::move(other.head_)),
      tail_(std::exchange(other.tail_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      blocks_(std::exchange(other.blocks_, 0)) {}

RecvBuffer& RecvBuffer::operator=(RecvBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        head_ = std::move(other.head_);
        tail_ = std::exchange(other.tail_, nullptr);
        size_ = std::exchange(other.size_, 0);
        blocks_ = std::exchange(other.blocks_, 0);
    }
    return *this;
}

void RecvBuffer::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (!tail_ || tail_->end == kBlockData) {
            // Uninitialised on purpose: every byte is written before it is read.
            auto block = std::make_unique_for_overwrite<Block>();
            block->next = nullptr;
            block->begin = block->end = 0;
            Block* raw = block.get();
            if (tail_)
                tail_->next = std::move(block);
            else
                head_ = std::move(block);
            tail_ = raw;
            ++blocks_;
        }
        const std::size_t n = std::min(bytes.size(), kBlockData - tail_->end);
        std::memcpy(tail_->data + tail_->end, bytes.data(), n);
        tail_->end += static_cast<std::uint32_t>(n);
        size_ += n;
        bytes = bytes.subspan(n);
    }
}

std::size_t RecvBuffer::read(std::span<std::uint8_t> out) {
    std::size_t copied = 0;
    while (copied < out.size() && head_) {
        Block& b = *head_;
        const std::size_t n = std::min<std::size_t>(out.size() - copied, b.end - b.begin);
        std::memcpy(out.data() + copied, b.data + b.begin, n);
        b.begin += static_cast<std::uint32_t>(n);
        copied += n;
        if (b.begin == b.end && (b.end == kBlockData || head_.get() != tail_)) {
            // Read to the end: free it (a partly filled tail block stays for appends).
            head_ = std::move(b.next);
            if (!head_) tail_ = nullptr;
            --blocks_;
        } else if (b.begin == b.end) {
            break;
        }
    }
    size_ -= copied;
    if (size_ == 0 && head_) {
        // An idle stream holds no block at all.
        clear();
    }
    return copied;
}

void RecvBuffer::clear() {
    // Iteratively: a long chain must not be freed by recursion.
    while (head_) head_ = std::move(head_->next);
    tail_ = nullptr;
    size_ = 0;
    blocks_ = 0;
}

}  // namespace networking::transport::yamux
