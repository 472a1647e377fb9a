#include "networking/data_plane/inbound_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

using namespace networking::data_plane;
namespace asio = boost::asio;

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

}  // namespace
