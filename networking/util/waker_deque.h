#pragma once
// A queue that wakes its consumer: pushing at either end first wakes the task that
// polls the queue (if it has registered how), then stores the item. Items may be pushed
// from any thread; the consumer takes them on its own.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace networking::util {

template <typename T>
class WakerDeque {
  public:
    // How to wake the consumer; called after every push, outside the queue's lock.
    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
    }

    void push_back(T item) { push(std::move(item), false); }
    void push_front(T item) { push(std::move(item), true); }

    std::optional<T> pop_front() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

  private:
    void push(T item, bool front) {
        std::function<void()> waker;
        {
            std::lock_guard lock(mutex_);
            if (front)
                items_.push_front(std::move(item));
            else
                items_.push_back(std::move(item));
            waker = waker_;
        }
        if (waker) waker();
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::function<void()> waker_;
};

}  // namespace networking::util
