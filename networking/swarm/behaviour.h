#pragma once
// The interface a behaviour plugs into the swarm with. Everything here is called on the
// swarm's strand, from the one task that drives the swarm: behaviours need no locks for
// their own tables. A behaviour knows each connection by its StreamOpener (handler.h),
// never by its muxer. Work a behaviour runs per connection (a pinger, a stream reader)
// runs on that connection's executor and reports back through a WakerDeque, whose
// waker gets the swarm polled again.

#include "networking/swarm/handler.h"
#include "networking/swarm/types.h"
#include "networking/transport/byte_stream.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace networking::swarm {

// What the swarm gives every behaviour once, before the first poll.
struct SwarmContext {
    crypto::PeerId local_peer;
    // Wakes the task that drives the swarm; callable from any thread.
    std::function<void()> wake;
    // The swarm's current listen addresses (one per local interface address for a
    // wildcard listener); callable from any thread.
    std::function<std::vector<multiaddr::Multiaddr>()> listen_addresses;
};

class BehaviourBase {
  public:
    virtual ~BehaviourBase() = default;

    virtual void attach(const SwarmContext&) {}
    // Protocols this behaviour answers on inbound streams.
    virtual std::vector<std::string> inbound_protocols() const { return {}; }
    virtual void on_swarm_event(const SwarmEvent&) {}
    // An inbound stream negotiated for one of inbound_protocols(), on that connection.
    virtual void on_inbound_stream(const StreamOpenerPtr&, const std::string& /*protocol*/,
                                   transport::ByteStreamPtr) {}
    // Addresses for a dial to `peer` that asks the behaviours for more.
    virtual std::vector<multiaddr::Multiaddr> addresses_of_peer(const crypto::PeerId&) {
        return {};
    }
    // Whether this behaviour still uses the connection; one that no behaviour keeps
    // alive is closed after the swarm's idle timeout.
    virtual bool keep_alive(const ConnectionId&) const { return false; }
    // The next time poll() has timed work to do, if any.
    virtual std::optional<Clock::time_point> next_deadline() const { return std::nullopt; }
};

template <typename E>
class NetworkBehaviour : public BehaviourBase {
  public:
    using Event = E;
    // At most one request per call; nothing when nothing is ready.
    virtual std::optional<ToSwarm<E>> poll(Clock::time_point now) = 0;
};

}  // namespace networking::swarm
