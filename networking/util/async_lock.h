#pragma once
// An asynchronous mutex: a channel of one. Locking sends into the channel (waiting
// while it is full); unlocking takes the value back out, which admits the next waiter
// in the order they arrived. Safe to use from several threads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <utility>

namespace networking::util {

class AsyncLock {
  public:
    class Guard {
      public:
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock() {
            if (lock_ != nullptr) std::exchange(lock_, nullptr)->release();
        }

      private:
        AsyncLock* lock_;
    };

    explicit AsyncLock(const boost::asio::any_io_executor& executor) : slot_(executor, 1) {}

    // Takes the lock only if it is free at once (it is then also free of waiters).
    std::optional<Guard> try_lock() {
        if (!slot_.try_send(boost::system::error_code{})) return std::nullopt;
        return std::optional<Guard>(std::in_place, this);
    }

    boost::asio::awaitable<Guard> lock() {
        co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
        co_return Guard(this);
    }

  private:
    void release() {
        slot_.try_receive([](boost::system::error_code) {});
    }

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace networking::util
