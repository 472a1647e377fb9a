#pragma once
// What mDNS reports to its owner: a (peer, address) pair newly heard of, and a pair
// whose time ran out (or that the bounded table had to let go). Every Expired follows
// a Discovered of the same pair, and a pair is reported again only after it expired.

#include "networking/crypto/peer_id.h"
#include "networking/multiaddr/multiaddr.h"

#include <chrono>
#include <variant>

namespace networking::discovery::mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// `addr` is reachable from us (its IP is the sender's) and ends in /p2p/<peer>.
struct Discovered {
    crypto::PeerId peer;
    multiaddr::Multiaddr addr;
    bool operator==(const Discovered&) const = default;
};
struct Expired {
    crypto::PeerId peer;
    multiaddr::Multiaddr addr;
    bool operator==(const Expired&) const = default;
};
using Event = std::variant<Discovered, Expired>;

}  // namespace networking::discovery::mdns
