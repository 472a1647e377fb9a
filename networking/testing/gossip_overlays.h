#pragma once
// Test support for gossipsub: one swarm carrying several gossip instances, delegating to
// them in order as the node's composite behaviour does, and a harness around it on a
// multi-threaded runtime. Events carry the index of the instance that produced them.

#include "networking/gossipsub/behaviour.h"
#include "networking/testing/runtime.h"
#include "networking/testing/swarm_harness.h"
#include "networking/transport/tcp_transport.h"

#include <memory>
#include <vector>

namespace networking::testing {

struct OverlayEvent {
    std::size_t instance;
    gossipsub::MessageEvent message;
};

class Overlays final : public swarm::NetworkBehaviour<OverlayEvent> {
  public:
    explicit Overlays(std::vector<std::unique_ptr<gossipsub::Behaviour>> members)
        : members_(std::move(members)) {}

    gossipsub::Behaviour& at(std::size_t i) { return *members_.at(i); }
    std::size_t size() const { return members_.size(); }

    void attach(const swarm::SwarmContext& c) override {
        for (auto& m : members_) m->attach(c);
    }
    std::vector<std::string> inbound_protocols() const override {
        std::vector<std::string> all;
        for (const auto& m : members_)
            for (auto& p : m->inbound_protocols()) all.push_back(p);
        return all;
    }
    void on_swarm_event(const swarm::SwarmEvent& e) override {
        for (auto& m : members_) m->on_swarm_event(e);
    }
    void on_inbound_stream(const swarm::StreamOpenerPtr& c, const std::string& protocol,
                           transport::ByteStreamPtr s) override {
        for (auto& m : members_) {
            auto ids = m->inbound_protocols();
            if (std::find(ids.begin(), ids.end(), protocol) != ids.end()) {
                m->on_inbound_stream(c, protocol, std::move(s));
                return;
            }
        }
    }
    bool keep_alive(const swarm::ConnectionId& id) const override {
        for (const auto& m : members_)
            if (m->keep_alive(id)) return true;
        return false;
    }
    std::optional<swarm::Clock::time_point> next_deadline() const override {
        std::optional<swarm::Clock::time_point> d;
        for (const auto& m : members_)
            if (auto md = m->next_deadline(); md && (!d || *md < *d)) d = md;
        return d;
    }
    std::optional<swarm::ToSwarm<OverlayEvent>> poll(swarm::Clock::time_point now) override {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            auto r = members_[i]->poll(now);
            if (!r) continue;
            if (auto* e = std::get_if<gossipsub::MessageEvent>(&*r))
                return swarm::ToSwarm<OverlayEvent>{OverlayEvent{i, std::move(*e)}};
            if (auto* d = std::get_if<swarm::DialOpts>(&*r))
                return swarm::ToSwarm<OverlayEvent>{*d};
            if (auto* c = std::get_if<swarm::CloseConnection>(&*r))
                return swarm::ToSwarm<OverlayEvent>{*c};
        }
        return std::nullopt;
    }

  private:
    std::vector<std::unique_ptr<gossipsub::Behaviour>> members_;
};

using OverlayHarness = SwarmHarness<Overlays>;

// A node: a swarm listening on loopback with a gossip instance per prefix (nullopt: the
// standard ids); `swarm_config` shortens the idle timeout where a test needs it.
struct OverlayNode {
    std::shared_ptr<swarm::SwarmCore> core;
    std::unique_ptr<OverlayHarness> harness;
    crypto::PeerId peer;
    multiaddr::Multiaddr addr;

    // Runs `f(overlays)` on the swarm's strand.
    template <typename F>
    auto on(F f) {
        return harness->on_swarm([&](swarm::Swarm<Overlays>& s) { return f(s.behaviour()); });
    }
    std::size_t received(std::size_t instance) const {
        return harness->count([instance](const OverlayEvent& e) { return e.instance == instance; });
    }
};

inline OverlayNode make_overlay_node(
    Runtime& rt, std::string_view cluster,
    const std::vector<std::optional<std::string_view>>& prefixes,
    crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate(),
    swarm::SwarmConfig swarm_config = {}) {
    auto transport = transport::tcp_transport_with_key(key, crypto::preshared_key_for(cluster));
    auto core = swarm::SwarmCore::create(rt.executor(), transport, swarm_config);
    auto addr = core->listen_on(*multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    std::vector<std::unique_ptr<gossipsub::Behaviour>> members;
    for (const auto& p : prefixes)
        members.push_back(gossipsub::gossipsub_behaviour(core->executor(), key, p));
    OverlayNode n{core, nullptr, core->local_peer_id(), addr ? *addr : multiaddr::Multiaddr{}};
    n.harness =
        std::make_unique<OverlayHarness>(core, std::make_unique<Overlays>(std::move(members)));
    n.harness->start();
    return n;
}

inline void dial(OverlayNode& from, const OverlayNode& to) {
    from.harness->on_swarm([&](swarm::Swarm<Overlays>& s) {
        s.dial(swarm::DialOpts{to.peer, {to.addr}});
        return 0;
    });
}

}  // namespace networking::testing
