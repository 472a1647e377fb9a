#pragma once
// Test support: an io_context served by several threads, like the shared runtime, that
// runs coroutines to completion with a bound, and waiting for a condition.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace networking::testing {

using namespace std::chrono_literals;

// Threads of the runtime the concurrent suites run on.
inline constexpr int kRuntimeThreads = 4;

class Runtime {
  public:
    explicit Runtime(int threads = 2) : work_(context_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~Runtime() {
        work_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    // Each operation on a strand of its own, as a connection's coroutines are.
    template <typename T>
    std::future<T> start(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(boost::asio::make_strand(context_), std::move(op),
                                     boost::asio::use_future);
    }

    // Runs op to completion; a hang becomes a test failure, not a stuck test.
    template <typename T>
    T run(boost::asio::awaitable<T> op, std::chrono::seconds timeout = 60s) {
        auto done = start(std::move(op));
        if (done.wait_for(timeout) != std::future_status::ready) {
            throw std::runtime_error("operation timed out");
        }
        return done.get();
    }

  private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Polls `condition` every 50 ms; false if it did not hold within `timeout`.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace networking::testing
