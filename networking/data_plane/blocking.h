#pragma once
// Zenoh's calls block the calling thread (opening, declaring, a put that waits for room
// under congestion control "block"). They run on a small pool of their own so the
// shared runtime's threads keep serving other work; the awaiting coroutine resumes on
// its own executor.

#include "networking/util/result.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace networking::data_plane {

boost::asio::thread_pool& blocking_pool();

// fn returns a Result<T>; an exception thrown by it becomes an error value.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    auto initiate = [](auto handler, Fn work) {
        auto home = boost::asio::get_associated_executor(handler);
        // Keeps the caller's executor from running out of work while we wait.
        auto guard = boost::asio::make_work_guard(home);
        boost::asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work),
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
            // The guard travels with the completion: once it is posted this thread must
            // not touch the caller's context again (it may be gone by the time we would).
            boost::asio::post(home, [handler = std::move(handler), result = std::move(result),
                                     guard = std::move(guard)]() mutable {
                guard.reset();
                std::move(handler)(std::move(result));
            });
        });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(fn));
}

}  // namespace networking::data_plane
