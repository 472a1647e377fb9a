#pragma once
// Which gossip instance a topic goes to, and how the two replies of "election_messages"
// (election overlay first, then the default one) combine into one.

#include "networking/gossipsub/errors.h"
#include "networking/gossipsub/rpc.h"

#include <expected>
#include <string_view>

namespace networking::control_plane {

inline constexpr std::string_view kElectionTopic = "election_messages";
inline constexpr std::string_view kTelemetryTopic = "telemetry";

enum class Route {
    telemetry_only,        // "telemetry"
    election_and_default,  // "election_messages": election first, then default
    default_only,          // every other topic
};

// Exact, case-sensitive comparison.
Route route_for(std::string_view topic);

using SubscribeReply = std::expected<bool, gossipsub::SubscriptionError>;
using PublishReply = std::expected<gossipsub::MessageId, gossipsub::PublishError>;

// Both succeeded: true if either was new; one succeeded: that one; both failed: the
// election instance's error.
SubscribeReply combine_subscribe(SubscribeReply election, SubscribeReply fallback);
// The election id if its publish succeeded, else the default's; both failed: the
// election error, unless it is "no peers subscribed", then the default's error.
PublishReply combine_publish(PublishReply election, PublishReply fallback);

}  // namespace networking::control_plane
