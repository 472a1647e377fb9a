#pragma once
// A FIFO that holds no memory while it has never been used or has been released.
// libstdc++'s std::deque allocates its map and a first block (about 600 bytes) as soon
// as it is constructed; queues kept per connection (and per overlay on each) would pay
// that for every idle connection. Here the deque is made at the first push and dropped
// by release_if_empty(), or at once when the queue empties for ReleasingDeque.

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace networking::util {

template <typename T>
class LazyDeque {
  public:
    bool empty() const { return !items_ || items_->empty(); }
    std::size_t size() const { return items_ ? items_->size() : 0; }
    // Only on a non-empty queue.
    T& front() { return items_->front(); }
    const T& front() const { return items_->front(); }
    void push_back(T item) {
        if (!items_) items_.emplace();
        items_->push_back(std::move(item));
    }
    // Only on a non-empty queue.
    void pop_front() { items_->pop_front(); }
    void clear() { items_.reset(); }
    // Gives the memory back when nothing is queued.
    void release_if_empty() {
        if (items_ && items_->empty()) items_.reset();
    }
    // Removes the items `pred` holds true for; how many.
    template <typename Pred>
    std::size_t erase_if(Pred pred) {
        return items_ ? std::erase_if(*items_, pred) : 0;
    }
    // Whether the deque, and with it its memory, exists now.
    bool holds_memory() const { return items_.has_value(); }

  private:
    std::optional<std::deque<T>> items_;
};

// The same, giving its memory back whenever the last item is taken: for queues that
// are empty nearly all the time (a connection's inbound RPCs between two messages).
template <typename T>
class ReleasingDeque : public LazyDeque<T> {
  public:
    void pop_front() {
        LazyDeque<T>::pop_front();
        this->release_if_empty();
    }
};

}  // namespace networking::util
