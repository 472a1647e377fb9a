#pragma once
// A stream's received bytes not yet read by the application, packed into fixed-size
// blocks. However the peer slices its Data frames (1-byte frames included), the heap
// this takes stays within a small, known factor of the bytes held: a block is only
// allocated once the previous one is full, and is freed as soon as it is read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace networking::transport::yamux {

class RecvBuffer {
  public:
    // Heap bytes per block, header included (one allocation each).
    static constexpr std::size_t kBlockSize = 16 * 1024;
    // What the allocator keeps beside each block (glibc's chunk header, rounded up).
    static constexpr std::size_t kAllocOverhead = 16;

    RecvBuffer() = default;
    RecvBuffer(RecvBuffer&& other) noexcept;
    RecvBuffer& operator=(RecvBuffer&& other) noexcept;
    ~RecvBuffer() { clear(); }

    void append(std::span<const std::uint8_t> bytes);
    // Copies up to out.size() bytes out of the front; returns how many.
    std::size_t read(std::span<std::uint8_t> out);
    void clear();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Heap this buffer holds now.
    std::size_t memory() const { return blocks_ * (kBlockSize + kAllocOverhead); }
    // The most heap a buffer holding `bytes` can take: every block but the first and
    // the last is full.
    static constexpr std::size_t memory_bound(std::size_t bytes) {
        return (bytes / kBlockData + 2) * (kBlockSize + kAllocOverhead);
    }

  private:
    struct Block;
    struct BlockHeader {
        std::unique_ptr<Block> next;
        std::uint32_t begin = 0, end = 0;
    };
    static constexpr std::size_t kBlockData = kBlockSize - sizeof(BlockHeader);
    struct Block : BlockHeader {
        std::uint8_t data[kBlockData];
    };
    static_assert(sizeof(BlockHeader) + kBlockData == kBlockSize);

    std::unique_ptr<Block> head_;
    Block* tail_ = nullptr;
    std::size_t size_ = 0;
    std::size_t blocks_ = 0;
};

}  // namespace networking::transport::yamux
