#include "networking/control_plane/routing.h"

namespace networking::control_plane {

Route route_for(std::string_view topic) {
    if (topic == kTelemetryTopic) return Route::telemetry_only;
    if (topic == kElectionTopic) return Route::election_and_default;
    return Route::default_only;
}

SubscribeReply combine_subscribe(SubscribeReply election, SubscribeReply fallback) {
    if (election && fallback) return *election || *fallback;
    if (election) return election;
    if (fallback) return fallback;
    return election;
}

PublishReply combine_publish(PublishReply election, PublishReply fallback) {
    if (election) return election;
    if (fallback) return fallback;
    if (election.error().kind == gossipsub::PublishError::Kind::InsufficientPeers) return fallback;
    return election;
}

}  // namespace networking::control_plane
