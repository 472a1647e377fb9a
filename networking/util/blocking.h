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

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace networking::util {

boost::asio::thread_pool& blocking_pool();

// Held by a completion posted from another thread: waits (briefly) until that thread
// has left post(), whether the completion runs or is destroyed with its context.
class PostedWait {
  public:
    explicit PostedWait(std::shared_ptr<std::atomic<bool>> posted)
        : posted_(std::move(posted)), poster_(std::this_thread::get_id()) {}
    PostedWait(PostedWait&&) noexcept = default;
    PostedWait& operator=(PostedWait&&) = delete;
    ~PostedWait() { now(); }
    void now() {
        // Destroyed by the posting thread itself (post() threw): nothing to wait for.
        if (!posted_ || std::this_thread::get_id() == poster_) return;
        while (!posted_->load(std::memory_order_acquire)) std::this_thread::yield();
        posted_.reset();
    }

  private:
    std::shared_ptr<std::atomic<bool>> posted_;
    std::thread::id poster_;
};

// Runs handler(result) on the executor `guard` keeps busy, from another thread.
// post() may still signal the caller's scheduler after it has queued the completion,
// and by then the completion may have run and the caller's context been destroyed. So
// the completion, run or destroyed unrun, first waits until this thread is out of
// post(), and this thread touches the context only through an untracked executor
// (whose copies, unlike the guard's, do nothing to the context when they go).
template <typename Guard, typename Handler, typename R>
void complete_at_home(Guard guard, Handler handler, R result) {
    auto posted = std::make_shared<std::atomic<bool>>(false);
    auto home = boost::asio::prefer(guard.get_executor(),
                                    boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(std::move(home),
                      [handler = std::move(handler), result = std::move(result),
                       guard = std::move(guard), wait = PostedWait{posted}]() mutable {
                          wait.now();
                          guard.reset();
                          std::move(handler)(std::move(result));
                      });
    posted->store(true, std::memory_order_release);
}

// Runs fn on `where` and resumes the awaiting coroutine on its own executor.
// fn returns a Result<T>; an exception thrown by it becomes an error value.
template <typename Executor, typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking_on(Executor where, Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    auto initiate = [](auto handler, Executor where, Fn work) {
        auto home = boost::asio::get_associated_executor(handler);
        // Keeps the caller's executor from running out of work while we wait.
        auto guard = boost::asio::make_work_guard(home);
        // The call may release the last owner of `where` while this thread is still
        // inside post(): it waits for us to leave.
        auto handed = std::make_shared<std::atomic<bool>>(false);
        boost::asio::post(
            where, [handler = std::move(handler), work = std::move(work), guard = std::move(guard),
                    handed_over = PostedWait{handed}]() mutable {
                handed_over.now();
                R result = [&]() -> R {
                    try {
                        return work();
                    } catch (const std::exception& e) {
                        return fail(e.what());
                    } catch (...) {
                        return fail("unknown error");
                    }
                }();
                complete_at_home(std::move(guard), std::move(handler), std::move(result));
            });
        handed->store(true, std::memory_order_release);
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
