#include "networking/data_plane/put_queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace networking;
using namespace networking::data_plane;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds every put that reaches it until opened: a link held up by congestion.
class Gate {
  public:
    void open() { opened_.set_value(); }
    void pass() const { ready_.wait(); }

  private:
    std::promise<void> opened_;
    std::shared_future<void> ready_ = opened_.get_future().share();
};

// What the queue's puts did, in order, and on which thread.
struct Journal {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;

    PutQueue::Put put(int id, const Gate* gate = nullptr, bool fails = false) {
        return [this, id, gate, fails]() -> Result<void> {
            if (gate != nullptr) gate->pass();
            std::lock_guard lock(mutex);
            order.push_back(id);
            threads.push_back(std::this_thread::get_id());
            if (fails) return fail(fmt::format("put {} failed", id));
            return {};
        };
    }
    std::vector<int> seen() {
        std::lock_guard lock(mutex);
        return order;
    }
};

class PutQueueTest : public ::testing::Test {
  protected:
    // Two threads: resumptions may come on either, as on the shared runtime.
    PutQueueTest() : work_(context_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~PutQueueTest() override {
        work_.reset();
        for (auto& t : threads_) t.join();
    }
    bool on_home_thread() const {
        for (const auto& t : threads_)
            if (t.get_id() == std::this_thread::get_id()) return true;
        return false;
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

TEST_F(PutQueueTest, PutsRunInOrderOnTheQueuesThreadWhileTheCallerGoesOn) {
    Journal journal;
    Gate gate;
    {
        PutQueue queue({1 << 20, 100});
        auto first = journal.put(0, &gate);
        ASSERT_TRUE(queue.try_push(first, 10));
        // The first put is held up; later ones are still taken at once, behind it.
        for (int i = 1; i < 50; ++i) {
            auto next = journal.put(i);
            ASSERT_TRUE(queue.try_push(next, 10)) << i;
        }
        EXPECT_TRUE(journal.seen().empty());
        gate.open();
    }  // the destructor lets every queued put finish
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(journal.seen(), expected);
    for (const auto& id : journal.threads) {
        EXPECT_EQ(id, journal.threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST_F(PutQueueTest, RoomIsBoundedByBytesAndByCountButAnEmptyQueueTakesAnySize) {
    struct Case {
        const char* what;
        PutQueue::Limits limits;
        std::size_t first, next;   // payload sizes
        int accepted_after_first;  // further puts taken while the first is held up
    };
    const Case cases[] = {
        {"count", {1 << 20, 3}, 1, 1, 2},
        {"bytes", {100, 1000}, 40, 20, 3},
        {"oversized first put", {100, 1000}, 500, 1, 0},
        {"exactly full", {100, 1000}, 50, 50, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Journal journal;
        Gate gate;
        PutQueue queue(c.limits);
        auto first = journal.put(0, &gate);
        ASSERT_TRUE(queue.try_push(first, c.first));
        int accepted = 0;
        for (;;) {
            auto next = journal.put(accepted + 1);
            if (!queue.try_push(next, c.next)) {
                EXPECT_TRUE(next) << "a refused put is left with the caller";
                break;
            }
            ++accepted;
            ASSERT_LT(accepted, 10000);
        }
        EXPECT_EQ(accepted, c.accepted_after_first);
        gate.open();
        // Room comes back once the held-up puts are done.
        bool taken = false;
        for (int i = 0; i < 2000 && !taken; ++i) {
            auto again = journal.put(100);
            taken = queue.try_push(again, c.next);
            if (!taken) std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(taken);
    }
}

TEST_F(PutQueueTest, AWaitedPutPastTheLimitsResumesAtHomeWithItsOwnOutcome) {
    Journal journal;
    Gate gate;
    PutQueue queue({100, 10});
    auto first = journal.put(0, &gate);
    ASSERT_TRUE(queue.try_push(first, 100));  // full from here on

    auto waited = [&]() -> asio::awaitable<std::pair<Result<void>, bool>> {
        // Named locals, not temporaries inside co_await (GCC 12 keeps copies of those).
        auto put = journal.put(1, nullptr, /*fails=*/true);
        auto op = queue.put(std::move(put), 10);
        Result<void> outcome = co_await std::move(op);
        co_return std::pair{std::move(outcome), on_home_thread()};
    };
    auto done = asio::co_spawn(context_, waited(), asio::use_future);
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "it waits for its own put";
    gate.open();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto [outcome, at_home] = done.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "put 1 failed");
    EXPECT_TRUE(at_home);
    EXPECT_EQ(journal.seen(), (std::vector<int>{0, 1}));

    // With room, put() completes on the calling thread without handing anything over.
    auto quick = [&]() -> asio::awaitable<bool> {
        const auto before = std::this_thread::get_id();
        auto put = journal.put(2);
        auto op = queue.put(std::move(put), 10);
        Result<void> outcome = co_await std::move(op);
        co_return outcome.has_value() && std::this_thread::get_id() == before;
    };
    EXPECT_TRUE(asio::co_spawn(context_, quick(), asio::use_future).get());
}

TEST_F(PutQueueTest, AFailedPutNobodyWaitsForDoesNotStopTheOnesBehindIt) {
    Journal journal;
    {
        PutQueue queue({1 << 20, 100});
        for (int i = 0; i < 3; ++i) {
            auto put = journal.put(i, nullptr, /*fails=*/i == 1);
            ASSERT_TRUE(queue.try_push(put, 1));
        }
    }
    EXPECT_EQ(journal.seen(), (std::vector<int>{0, 1, 2}));
}

TEST_F(PutQueueTest, ManyThreadsPushingKeepEachThreadsOrderAndLoseNothing) {
    constexpr int kThreads = 4, kEach = 2000;
    Journal journal;
    {
        PutQueue queue({64, 8});  // small: pushers keep meeting a full queue
        std::vector<std::thread> pushers;
        for (int t = 0; t < kThreads; ++t) {
            pushers.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    auto put = journal.put(t * kEach + i);
                    if (queue.try_push(put, 8)) continue;
                    std::promise<Result<void>> waited;
                    queue.push(std::move(put), 8,
                               [&](Result<void> r) { waited.set_value(std::move(r)); });
                    ASSERT_TRUE(waited.get_future().get());
                }
            });
        }
        for (auto& p : pushers) p.join();
    }
    const auto seen = journal.seen();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> last(kThreads, -1);
    for (int id : seen) {
        const int t = id / kEach;
        EXPECT_GT(id, last[t]);
        last[t] = id;
    }
}

TEST_F(PutQueueTest, ThePutHoldingTheLastOwnerReleasesItOnTheQueuesThreadWithoutHanging) {
    auto queue = std::make_shared<PutQueue>(PutQueue::Limits{1 << 20, 100});
    std::weak_ptr<PutQueue> watch = queue;
    std::promise<void> released;
    PutQueue::Put put = [owner = queue, &released]() mutable -> Result<void> {
        owner.reset();
        return {};
    };
    queue->push(std::move(put), 1, [&](Result<void>) { released.set_value(); });
    queue.reset();  // the queued put holds the last share now
    ASSERT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
    for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
