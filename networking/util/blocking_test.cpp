#include "networking/util/blocking.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace networking;
using namespace networking::util;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class RunBlockingTest : public ::testing::Test {
  protected:
    RunBlockingTest() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~RunBlockingTest() override {
        work_.reset();
        thread_.join();
    }
    template <typename T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(context_, std::move(op), asio::use_future).get();
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

TEST_F(RunBlockingTest, CallsRunWhereTheyAreSentAndResumeAtHome) {
    asio::thread_pool lane(1);
    auto calls = [&]() -> asio::awaitable<std::vector<std::thread::id>> {
        std::vector<std::thread::id> seen;
        for (int i = 0; i < 5; ++i) {
            auto where = lane.get_executor();
            auto id = co_await run_blocking_on(
                where, [] { return Result<std::thread::id>(std::this_thread::get_id()); });
            EXPECT_EQ(std::this_thread::get_id(), thread_.get_id());  // back home
            seen.push_back(*id);
        }
        co_return seen;
    };
    const auto seen = run(calls());
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& id : seen) EXPECT_EQ(id, seen.front());
    EXPECT_NE(seen.front(), thread_.get_id());
}

TEST_F(RunBlockingTest, ExceptionsBecomeErrorValues) {
    auto throwing = []() -> Result<int> { throw std::runtime_error("no room"); };
    auto failed = run(run_blocking(throwing));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no room");
}

}  // namespace
