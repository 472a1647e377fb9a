#pragma once
// The session's puts, run one after another on a thread of their own, in the order they
// were made. Zenoh's put itself only queues the message for the link's writer, but it
// blocks the calling thread while that writer's queue is full; this queue keeps that
// wait off the callers' threads.
//
// A put that finds the queue under its limits is queued and its caller goes on at once,
// with no thread hand-off: at that point Zenoh would not know more about the message
// either. Past the limits the caller waits for its own put, so a link held up by
// congestion holds its publishers up instead of letting them queue without end.

#include "networking/util/blocking.h"
#include "networking/util/result.h"
#include "networking/util/unique_function.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace networking::data_plane {

class PutQueue {
  public:
    // One put; it owns everything it uses (the payload, a share of its session).
    using Put = util::UniqueFunction<Result<void>()>;
    // Gets the outcome of a put someone waits for, on the queue's thread.
    using Done = util::UniqueFunction<void(Result<void>)>;

    struct Limits {
        std::size_t bytes;  // payload bytes queued or being put
        std::size_t items;  // puts queued or being put
    };

    explicit PutQueue(Limits limits);
    // Lets the queued puts finish first. Never blocks when run on the queue's own
    // thread (a put that released the queue's last owner).
    ~PutQueue();
    PutQueue(const PutQueue&) = delete;
    PutQueue& operator=(const PutQueue&) = delete;

    // Queues `put` (`bytes` of payload) with nobody waiting for its outcome, if the
    // queue is under both limits; an empty queue takes a put of any size. Otherwise
    // returns false and leaves `put` as it was.
    bool try_push(Put& put, std::size_t bytes) {
        return try_emplace(bytes, [&] { return std::move(put); });
    }
    // try_push() of make(), which is called (under the queue's lock) only if there is
    // room: what would go into the put stays with the caller otherwise.
    template <typename Make>
    bool try_emplace(std::size_t bytes, Make&& make) {
        std::unique_lock lock(state_->mutex);
        if (!has_room(bytes)) return false;
        enqueue(lock, Item{make(), bytes, {}});
        return true;
    }

    // Queues `put` whatever the queue holds; `done` gets its outcome.
    void push(Put put, std::size_t bytes, Done done);

    // Queues `put` as try_push() does if there is room and returns at once; else queues
    // it behind the others and resumes the caller on its own executor once it ran.
    boost::asio::awaitable<Result<void>> put(Put put, std::size_t bytes);

  private:
    struct Item {
        Put put;
        std::size_t bytes;
        Done done;  // empty: nobody waits
    };
    struct State {
        Limits limits;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Item> items;  // queued, not yet started
        std::size_t bytes = 0;   // queued or being put
        std::size_t count = 0;   // queued or being put
        bool sleeping = false;
        bool stopping = false;
    };

    static void run(const std::shared_ptr<State>& state);
    bool has_room(std::size_t bytes) const;  // under the lock
    void enqueue(std::unique_lock<std::mutex>& lock, Item item);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

inline boost::asio::awaitable<Result<void>> PutQueue::put(Put put, std::size_t bytes) {
    if (try_push(put, bytes)) co_return Result<void>{};
    auto initiate = [this](auto handler, Put put, std::size_t bytes) {
        auto home = boost::asio::get_associated_executor(handler);
        // Keeps the caller's executor from running out of work while we wait.
        auto guard = boost::asio::make_work_guard(home);
        push(
            std::move(put), bytes,
            [handler = std::move(handler), guard = std::move(guard)](Result<void> outcome) mutable {
                util::complete_at_home(std::move(guard), std::move(handler), std::move(outcome));
            });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                   void(Result<void>)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(put), bytes);
}

}  // namespace networking::data_plane
