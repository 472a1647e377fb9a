#pragma once
// The node's composite behaviour: peer discovery, then three gossip instances (the
// default overlay, the election overlay, the telemetry overlay), in that order. The
// order is that of polling (the first member with something ready wins), of swarm
// events and of handler composition. The driver reaches the gossip members directly
// for subscribe, unsubscribe and publish.

#include "networking/discovery/behaviour.h"
#include "networking/gossipsub/behaviour.h"
#include "networking/swarm/behaviour.h"

#include <memory>
#include <variant>

namespace networking::control_plane {

namespace asio = boost::asio;

inline constexpr std::string_view kElectionPrefix = "/tavix/election/meshsub";
inline constexpr std::string_view kTelemetryPrefix = "/tavix/telemetry/meshsub";

// One variant per member, in member order.
struct DiscoveryEvent {
    discovery::Event event;
};
struct GossipsubEvent {
    gossipsub::MessageEvent event;
};
struct ElectionEvent {
    gossipsub::MessageEvent event;
};
struct TelemetryEvent {
    gossipsub::MessageEvent event;
};
using BehaviourEvent = std::variant<DiscoveryEvent, GossipsubEvent, ElectionEvent, TelemetryEvent>;

class Behaviour final : public swarm::NetworkBehaviour<BehaviourEvent> {
  public:
    // Discovery first: if it cannot start (the interface watcher), nothing else is built
    // and its error comes back unchanged. `executor` is the swarm's strand.
    static Result<std::unique_ptr<Behaviour>> create(
        asio::any_io_executor executor, const crypto::Ed25519Keypair& keypair,
        std::vector<multiaddr::Multiaddr> bootstrap_peers,
        discovery::managed::MdnsFactory mdns = discovery::managed::real_mdns());

    void attach(const swarm::SwarmContext& ctx) override;
    std::vector<std::string> inbound_protocols() const override;
    void on_swarm_event(const swarm::SwarmEvent& event) override;
    void on_inbound_stream(const swarm::StreamOpenerPtr& conn, const std::string& protocol,
                           transport::ByteStreamPtr stream) override;
    std::vector<multiaddr::Multiaddr> addresses_of_peer(const crypto::PeerId& peer) override;
    bool keep_alive(const swarm::ConnectionId& id) const override;
    std::optional<swarm::Clock::time_point> next_deadline() const override;
    std::optional<swarm::ToSwarm<BehaviourEvent>> poll(swarm::Clock::time_point now) override;

    discovery::Behaviour& discovery() { return *discovery_; }
    gossipsub::Behaviour& gossipsub() { return *gossipsub_; }
    gossipsub::Behaviour& election() { return *election_; }
    gossipsub::Behaviour& telemetry() { return *telemetry_; }

  private:
    Behaviour() = default;
    // Members in order, as the interface they share.
    std::vector<swarm::BehaviourBase*> members() const;

    std::unique_ptr<discovery::Behaviour> discovery_;
    std::unique_ptr<gossipsub::Behaviour> gossipsub_;
    std::unique_ptr<gossipsub::Behaviour> election_;
    std::unique_ptr<gossipsub::Behaviour> telemetry_;
};

}  // namespace networking::control_plane
