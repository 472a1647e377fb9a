#pragma once
// Large buffers recycled per thread. A connection in a bulk transfer takes a warm
// buffer for each batch and gives it back when the batch is written (or, receiving,
// when what it read has been consumed), instead of allocating, faulting in and freeing
// one per operation; an idle connection holds none.
// What is kept is bounded per thread (kKept buffers of at most kMaxKept bytes), not
// per connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace networking::transport {

// An allocator whose resize leaves new bytes uninitialised: buffers that are about
// to be overwritten (by a cipher, say) need no zeroing first.
template <typename T>
struct NoInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = NoInitAllocator<U>;
    };
    NoInitAllocator() = default;
    template <typename U>
    NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;  // default-initialise: no zeroing
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using RawBuffer = std::vector<std::uint8_t, NoInitAllocator<std::uint8_t>>;

// `Tag` keeps pools of one buffer type apart where their sizes differ (a receive
// buffer of one frame is not a send batch): each use then gets back buffers of the
// size it needs instead of growing the other's.
template <typename Buffer, typename Tag = void>
class BufferPool {
  public:
    static constexpr std::size_t kKept = 4;
    static constexpr std::size_t kMaxKept = 512 * 1024;

    // An empty buffer, with the capacity of a recycled one if there is one.
    static Buffer take() {
        auto& kept = free_list();
        if (kept.empty()) return {};
        Buffer b = std::move(kept.back());
        kept.pop_back();
        return b;
    }
    // Takes `b` (left empty, without capacity) and keeps it for reuse if it is worth it.
    static void give(Buffer& b) {
        Buffer out = std::move(b);
        b = Buffer();
        auto& kept = free_list();
        if (out.capacity() == 0 || out.capacity() > kMaxKept || kept.size() >= kKept) return;
        out.clear();
        kept.push_back(std::move(out));
    }

  private:
    static std::vector<Buffer>& free_list() {
        thread_local std::vector<Buffer> kept;
        return kept;
    }
};

}  // namespace networking::transport
