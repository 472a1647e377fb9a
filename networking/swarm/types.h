#pragma once
// What the swarm and its behaviours say to each other: connections, dial requests,
// close requests and the swarm events every behaviour is told about.

#include "networking/crypto/peer_id.h"
#include "networking/multiaddr/multiaddr.h"
#include "networking/transport/tcp_transport.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace networking::swarm {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The transport's short connection id ("c7"): unique within the process, and the label
// of every log line about that connection.
using ConnectionId = std::string;
// An established connection, as the swarm holds it (with its muxer).
using ConnectionRef = std::shared_ptr<const transport::Connection>;
// A connection as behaviours hold it: who, where, which way, and outbound streams on it
// (handler.h).
class StreamOpener;
using StreamOpenerPtr = std::shared_ptr<const StreamOpener>;

// When a dial to a known peer may proceed.
enum class PeerCondition {
    disconnected_and_not_dialing,  // the usual one: no connection and no dial under way
    disconnected,
    not_dialing,
    always,
};

struct DialOpts {
    std::optional<crypto::PeerId> peer;  // none: a bare address, no condition applies
    std::vector<multiaddr::Multiaddr> addresses;
    PeerCondition condition = PeerCondition::disconnected_and_not_dialing;
    // Also try the addresses the behaviours know for the peer.
    bool extend_addresses_through_behaviour = false;
};

struct CloseConnection {
    crypto::PeerId peer;
    ConnectionId connection;
};

struct ConnectionEstablished {
    crypto::PeerId peer;
    ConnectionId connection;
    StreamOpenerPtr opener;
    std::size_t other_established = 0;  // connections to the same peer besides this one
    std::optional<std::uint64_t> dial;  // the dial that made it (SwarmCore::dial's id)
};

struct ConnectionClosed {
    crypto::PeerId peer;
    ConnectionId connection;
    multiaddr::Multiaddr remote_addr;
    bool outbound = false;
    std::size_t remaining_established = 0;
};

struct DialFailure {
    std::optional<crypto::PeerId> peer;
    std::string error;
    std::optional<std::uint64_t> dial;  // none when refused before it was given an id
    ErrorKind kind = ErrorKind::other;
};

using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, DialFailure>;

// What a behaviour asks of the swarm from its poll: an event for the swarm's owner, a
// dial, or closing one connection.
template <typename Event>
using ToSwarm = std::variant<Event, DialOpts, CloseConnection>;

}  // namespace networking::swarm
