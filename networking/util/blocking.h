#pragma once
// Zenoh's calls block the calling thread (opening, declaring, a put that waits for room
// under congestion control "block"). They run on a small pool of their own so the
// shared runtime's threads keep serving other work; the awaiting coroutine resumes on
// its own executor.

#include "networking/util/result.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace networking::util {

boost::asio::thread_pool& blocking_pool();

// One thread of its own for a stream of blocking calls that usually return quickly (a
// session's puts). Calls made one after another run on the same warm thread instead of
// whichever pool thread wakes up, which keeps the payload in that core's cache and
// spares a cold wake-up per call. Destroying the lane lets queued work finish; it never
// blocks when the last owner lets go on the lane's own thread.
class BlockingLane {
  public:
    BlockingLane();
    ~BlockingLane();
    BlockingLane(const BlockingLane&) = delete;
    BlockingLane& operator=(const BlockingLane&) = delete;

    boost::asio::io_context::executor_type get_executor() const;

  private:
    struct State {
        boost::asio::io_context context{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
            context.get_executor()};
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Runs fn on `where` and resumes the awaiting coroutine on its own executor.
// fn returns a Result<T>; an exception thrown by it becomes an error value.
template <typename Executor, typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking_on(Executor where, Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    auto initiate = [](auto handler, Executor where, Fn work) {
        auto home = boost::asio::get_associated_executor(handler);
        // Keeps the caller's executor from running out of work while we wait.
        auto guard = boost::asio::make_work_guard(home);
        boost::asio::post(where, [handler = std::move(handler), work = std::move(work),
                                  guard = std::move(guard)]() mutable {
            R result = [&]() -> R {
                try {
                    return work();
                } catch (const std::exception& e) {
                    return fail(e.what());
                } catch (...) {
                    return fail("unknown error");
                }
            }();
            auto home = guard.get_executor();
            // post() may still signal the caller's scheduler after the completion is
            // queued, and by then the completion may have run. This second guard keeps
            // the caller's run() from returning (and its context from being destroyed)
            // until this thread is out of post(); letting it go is our last touch.
            auto posting = boost::asio::make_work_guard(home);
            boost::asio::post(home, [handler = std::move(handler), result = std::move(result),
                                     guard = std::move(guard)]() mutable {
                guard.reset();
                std::move(handler)(std::move(result));
            });
            posting.reset();
        });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(where), std::move(fn));
}

// Runs fn on the shared blocking pool.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
    return run_blocking_on(blocking_pool().get_executor(), std::move(fn));
}

}  // namespace networking::util
