#pragma once
// Helpers for tests that drive real Zenoh sessions: a small runtime to run coroutines
// on, a log sink that records warnings, and trust material for a chosen cluster key.

#include "networking/data_plane/trust.h"
#include "networking/data_plane/zenoh_session.h"
#include "networking/util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace networking::data_plane::testing {

using namespace std::chrono_literals;

// An io_context served by two threads, like the shared runtime.
class Runtime {
public:
    Runtime();
    ~Runtime();

    template <typename T>
    std::future<T> start(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(context_, std::move(op), boost::asio::use_future);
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

// Records warnings and errors; installed once per process.
class CaptureSink : public log::Sink {
public:
    bool enabled(std::string_view, log::Level level) const override;
    void write(const log::Record& record) override;
    std::size_t count(std::string_view target, std::string_view message) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> records_;
};
CaptureSink& capture_sink();

DataPlaneTrust trust_for(std::uint8_t fill);

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);

std::vector<std::uint8_t> bytes(std::string_view text);
std::string text(const std::vector<std::uint8_t>& data);

// Publishes numbered probes on topic from `from` until `to` receives one (so routes and
// subscriptions are in place), then drains the probes still in flight.
void establish(Runtime& runtime, ZenohSession& from, ZenohSession& to, const std::string& topic);

}  // namespace networking::data_plane::testing
