// Topic routing and how the two replies of "election_messages" combine.
#include "networking/control_plane/routing.h"

#include <gtest/gtest.h>

using namespace networking::control_plane;
using networking::gossipsub::PublishError;
using networking::gossipsub::SubscriptionError;

namespace {

TEST(Routing, TopicsGoToTheirInstancesByExactName) {
    EXPECT_EQ(route_for("telemetry"), Route::telemetry_only);
    EXPECT_EQ(route_for("election_messages"), Route::election_and_default);
    for (auto other : {"Telemetry", "telemetry ", "election", "Election_messages", "", "news"}) {
        EXPECT_EQ(route_for(other), Route::default_only) << other;
    }
}

TEST(Routing, SubscribeRepliesCombine) {
    const SubscriptionError not_allowed{SubscriptionError::Kind::NotAllowed};
    const SubscriptionError publish_failed{SubscriptionError::Kind::PublishError,
                                           PublishError::duplicate()};
    struct Case {
        SubscribeReply election, fallback, expected;
    };
    const Case cases[] = {
        {true, true, true},
        {true, false, true},
        {false, true, true},
        {false, false, false},
        {std::unexpected(not_allowed), false, false},
        {false, std::unexpected(not_allowed), false},
        {std::unexpected(not_allowed), std::unexpected(publish_failed),
         std::unexpected(not_allowed)},
    };
    for (const auto& c : cases) EXPECT_EQ(combine_subscribe(c.election, c.fallback), c.expected);
}

TEST(Routing, PublishRepliesCombine) {
    const auto no_peers = std::unexpected(PublishError::insufficient_peers());
    const auto too_large = std::unexpected(PublishError::message_too_large());
    const auto full = std::unexpected(PublishError::all_queues_full(3));
    struct Case {
        PublishReply election, fallback, expected;
    };
    const Case cases[] = {
        {"e", "d", "e"},
        {no_peers, "d", "d"},
        {"e", no_peers, "e"},
        {no_peers, no_peers, no_peers},
        {no_peers, full, full},            // the election's no-peers gives way
        {too_large, no_peers, too_large},  // any other election error stands
        {full, too_large, full},
    };
    for (const auto& c : cases) EXPECT_EQ(combine_publish(c.election, c.fallback), c.expected);
}

}  // namespace
