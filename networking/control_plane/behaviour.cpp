#include "networking/control_plane/behaviour.h"

#include <algorithm>

namespace networking::control_plane {
namespace {

// A member's request, with its event wrapped in the member's variant.
template <typename Wrap, typename E>
std::optional<swarm::ToSwarm<BehaviourEvent>> lift(std::optional<swarm::ToSwarm<E>> request) {
    if (!request) return std::nullopt;
    return std::visit(
        [](auto&& r) -> swarm::ToSwarm<BehaviourEvent> {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, E>)
                return BehaviourEvent{Wrap{std::move(r)}};
            else
                return std::move(r);
        },
        std::move(*request));
}

}  // namespace

Result<std::unique_ptr<Behaviour>> Behaviour::create(
    asio::any_io_executor executor, const crypto::Ed25519Keypair& keypair,
    std::vector<multiaddr::Multiaddr> bootstrap_peers, discovery::managed::MdnsFactory mdns) {
    const auto local = crypto::PeerId::from_public_key(keypair.public_key());
    auto discovery = discovery::Behaviour::create(executor, local, std::move(bootstrap_peers), {},
                                                  std::move(mdns));
    if (!discovery) return std::unexpected(discovery.error());
    std::unique_ptr<Behaviour> b(new Behaviour());
    b->discovery_ = std::move(*discovery);
    b->gossipsub_ = gossipsub::gossipsub_behaviour(executor, keypair, std::nullopt);
    b->election_ = gossipsub::gossipsub_behaviour(executor, keypair, kElectionPrefix);
    b->telemetry_ = gossipsub::gossipsub_behaviour(executor, keypair, kTelemetryPrefix);
    return b;
}

std::vector<swarm::BehaviourBase*> Behaviour::members() const {
    return {discovery_.get(), gossipsub_.get(), election_.get(), telemetry_.get()};
}

void Behaviour::attach(const swarm::SwarmContext& ctx) {
    for (auto* m : members()) m->attach(ctx);
}

std::vector<std::string> Behaviour::inbound_protocols() const {
    std::vector<std::string> out;
    for (auto* m : members())
        for (auto& p : m->inbound_protocols())
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    return out;
}

void Behaviour::on_swarm_event(const swarm::SwarmEvent& event) {
    for (auto* m : members()) m->on_swarm_event(event);
}

void Behaviour::on_inbound_stream(const swarm::StreamOpenerPtr& conn, const std::string& protocol,
                                  transport::ByteStreamPtr stream) {
    // To the first member that serves the protocol (the sets are disjoint).
    for (auto* m : members()) {
        auto ps = m->inbound_protocols();
        if (std::find(ps.begin(), ps.end(), protocol) != ps.end()) {
            m->on_inbound_stream(conn, protocol, std::move(stream));
            return;
        }
    }
}

std::vector<multiaddr::Multiaddr> Behaviour::addresses_of_peer(const crypto::PeerId& peer) {
    std::vector<multiaddr::Multiaddr> out;
    for (auto* m : members())
        for (auto& a : m->addresses_of_peer(peer)) out.push_back(std::move(a));
    return out;
}

bool Behaviour::keep_alive(const swarm::ConnectionId& id) const {
    for (auto* m : members())
        if (m->keep_alive(id)) return true;
    return false;
}

std::optional<swarm::Clock::time_point> Behaviour::next_deadline() const {
    std::optional<swarm::Clock::time_point> next;
    for (auto* m : members())
        if (auto d = m->next_deadline(); d && (!next || *d < *next)) next = d;
    return next;
}

std::optional<swarm::ToSwarm<BehaviourEvent>> Behaviour::poll(swarm::Clock::time_point now) {
    if (auto r = lift<DiscoveryEvent>(discovery_->poll(now))) return r;
    if (auto r = lift<GossipsubEvent>(gossipsub_->poll(now))) return r;
    if (auto r = lift<ElectionEvent>(election_->poll(now))) return r;
    return lift<TelemetryEvent>(telemetry_->poll(now));
}

}  // namespace networking::control_plane
