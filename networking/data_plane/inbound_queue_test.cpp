#include "networking/data_plane/inbound_queue.h"

#include "networking/testing/log_capture.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <charconv>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace networking::data_plane;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::string_view kTarget = "networking::zenoh_session";
// The start users grep for, then the count.
constexpr std::string_view kFullPrefix = "zenoh data-plane inbound buffer full; dropping a chunk (";
constexpr std::string_view kFullSuffix = " dropped since the last report)";

std::string full_report(std::size_t count) {
    return std::string(kFullPrefix) + std::to_string(count) + std::string(kFullSuffix);
}

// The counts of the drop reports logged from capture index `from` on; any other record
// under the data plane's target fails the test.
std::vector<std::size_t> reported_counts(std::size_t from) {
    std::vector<std::size_t> counts;
    for (const auto& message : networking::testing::log_capture().messages(kTarget, from)) {
        std::size_t count = 0;
        const bool framed = message.starts_with(kFullPrefix) && message.ends_with(kFullSuffix);
        const char* first = message.data() + kFullPrefix.size();
        const char* last = message.data() + message.size() - kFullSuffix.size();
        const auto [end, ec] = framed ? std::from_chars(first, last, count)
                                      : std::from_chars_result{first, std::errc::invalid_argument};
        EXPECT_TRUE(framed && ec == std::errc{} && end == last) << message;
        counts.push_back(count);
    }
    return counts;
}

InboundPair pair_of(std::size_t i) {
    return {"t", {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}};
}

asio::awaitable<std::optional<InboundPair>> receive(std::shared_ptr<InboundChannel> channel) {
    auto [ec, pair] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(pair);
}

std::optional<InboundPair> receive_now(asio::io_context& context,
                                       const std::shared_ptr<InboundChannel>& channel) {
    auto done = asio::co_spawn(context, receive(channel), asio::use_future);
    context.restart();
    context.run();
    return done.get();
}

TEST(InboundQueue, HoldsItsCapacityInOrderThenRefusesAndEndsWithTheLastSender) {
    asio::io_context context;
    auto channel = make_inbound_channel(context.get_executor());
    auto sender = std::make_shared<InboundSender>(channel);
    auto clone = sender;  // as a subscriber callback holds one

    for (std::size_t i = 0; i < INBOUND_QUEUE_CAPACITY; ++i) {
        ASSERT_EQ(sender->try_send(pair_of(i)), InboundSender::Outcome::queued) << i;
    }
    EXPECT_EQ(clone->try_send(pair_of(9999)), InboundSender::Outcome::full);
    for (std::size_t i = 0; i < INBOUND_QUEUE_CAPACITY; ++i) {
        auto pair = receive_now(context, channel);
        ASSERT_TRUE(pair.has_value());
        ASSERT_EQ(*pair, pair_of(i));
    }

    sender.reset();
    EXPECT_TRUE(channel->is_open());  // a clone is still out there
    EXPECT_EQ(clone->try_send(pair_of(7)), InboundSender::Outcome::queued);
    clone.reset();
    EXPECT_FALSE(channel->is_open());
    // Closing ends the stream and drops what is left; the session never gets here, as
    // it holds a sender for as long as it can be read.
    EXPECT_FALSE(receive_now(context, channel).has_value());
}

TEST(InboundQueue, SendsAfterCloseAreDroppedSilently) {
    asio::io_context context;
    auto channel = make_inbound_channel(context.get_executor());
    InboundSender sender(channel);
    channel->close();
    EXPECT_EQ(sender.try_send(pair_of(1)), InboundSender::Outcome::closed);
}

TEST(InboundQueue, ManyDropsWithinTheIntervalMakeOneReportWithTheCount) {
    const std::size_t from = networking::testing::log_capture().size();
    asio::io_context context;
    auto channel = make_inbound_channel(context.get_executor());
    auto sender = std::make_unique<InboundSender>(channel, 1h);
    for (std::size_t i = 0; i < INBOUND_QUEUE_CAPACITY; ++i) {
        ASSERT_EQ(sender->try_send(pair_of(i)), InboundSender::Outcome::queued);
    }
    for (std::size_t i = 0; i < 500; ++i) {
        ASSERT_EQ(sender->try_send(pair_of(i)), InboundSender::Outcome::full);
    }
    // The first drop after a quiet interval is reported at once; the rest are held back.
    EXPECT_EQ(reported_counts(from), std::vector<std::size_t>{1});
    ASSERT_TRUE(receive_now(context, channel).has_value());
    sender->report_due_drops();  // not due yet
    EXPECT_EQ(sender->try_send(pair_of(1)), InboundSender::Outcome::queued);
    EXPECT_EQ(reported_counts(from), std::vector<std::size_t>{1});
    // The last sending end going reports what is left.
    sender.reset();
    EXPECT_EQ(reported_counts(from), (std::vector<std::size_t>{1, 499}));
    EXPECT_EQ(networking::testing::log_capture().messages(kTarget, from).at(1), full_report(499));
}

TEST(InboundQueue, DropsThatStopAreReportedByWhateverComesAfterTheInterval) {
    constexpr auto interval = 20ms;
    struct Case {
        const char* name;
        std::function<void(InboundSender&, asio::io_context&,
                           const std::shared_ptr<InboundChannel>&)>
            next;
        std::size_t reported;
    };
    const Case cases[] = {
        {"a sample that fits",
         [](InboundSender& s, asio::io_context& c, const std::shared_ptr<InboundChannel>& ch) {
             ASSERT_TRUE(receive_now(c, ch).has_value());
             EXPECT_EQ(s.try_send(pair_of(1)), InboundSender::Outcome::queued);
         },
         9},
        {"the reader taking a pair",
         [](InboundSender& s, asio::io_context& c, const std::shared_ptr<InboundChannel>& ch) {
             ASSERT_TRUE(receive_now(c, ch).has_value());
             s.report_due_drops();
         },
         9},
        {"one more drop",
         [](InboundSender& s, asio::io_context&, const std::shared_ptr<InboundChannel>&) {
             EXPECT_EQ(s.try_send(pair_of(1)), InboundSender::Outcome::full);
         },
         10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = networking::testing::log_capture().size();
        asio::io_context context;
        auto channel = make_inbound_channel(context.get_executor());
        InboundSender sender(channel, interval);
        for (std::size_t i = 0; i < INBOUND_QUEUE_CAPACITY; ++i) sender.try_send(pair_of(i));
        for (int i = 0; i < 10; ++i) sender.try_send(pair_of(i));
        EXPECT_EQ(reported_counts(from), std::vector<std::size_t>{1});
        std::this_thread::sleep_for(interval + 5ms);
        c.next(sender, context, channel);
        EXPECT_EQ(reported_counts(from), (std::vector<std::size_t>{1, c.reported}));
    }
}

TEST(InboundQueue, DropsFromManyThreadsAreEachReportedOnce) {
    const std::size_t from = networking::testing::log_capture().size();
    asio::io_context context;
    auto channel = make_inbound_channel(context.get_executor());
    auto sender = std::make_shared<InboundSender>(channel, 1ms);
    for (std::size_t i = 0; i < INBOUND_QUEUE_CAPACITY; ++i) sender->try_send(pair_of(i));
    constexpr std::size_t kThreads = 4, kEach = 3000;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([sender] {  // each holds a clone, as Zenoh's callbacks do
            for (std::size_t i = 0; i < kEach; ++i) {
                EXPECT_EQ(sender->try_send(pair_of(i)), InboundSender::Outcome::full);
            }
        });
    }
    for (auto& t : threads) t.join();
    sender.reset();
    std::size_t total = 0;
    for (std::size_t count : reported_counts(from)) total += count;
    EXPECT_EQ(total, kThreads * kEach);
}

}  // namespace
