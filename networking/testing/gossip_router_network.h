#pragma once
// Test support for the gossipsub router: routers joined by an in-memory "network" that
// moves their queued frames, and helpers for a scripted peer.

#include "networking/gossipsub/router.h"
#include "networking/gossipsub/rpc_codec.h"

#include <gtest/gtest.h>

#include <map>

namespace networking::testing {

using namespace std::chrono_literals;

inline crypto::Ed25519Keypair key_from(std::uint32_t n) {
    std::array<std::uint8_t, 32> seed{};
    for (int i = 0; i < 4; ++i)
        seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    seed[31] = 0x5a;
    return crypto::Ed25519Keypair::from_seed(seed);
}
inline crypto::PeerId id_of(const crypto::Ed25519Keypair& k) {
    return crypto::PeerId::from_public_key(k.public_key());
}

inline gossipsub::Config test_config() {
    return *gossipsub::overlay_config(std::nullopt);
}

inline const gossipsub::Instant kStart = gossipsub::Instant{} + std::chrono::hours(1);

// Routers joined pairwise; pump() delivers every queued frame until all are quiet.
struct RouterNetwork {
    std::vector<std::unique_ptr<gossipsub::Router>> nodes;
    std::map<crypto::PeerId, std::size_t> index;
    std::vector<std::vector<gossipsub::MessageEvent>> received;
    gossipsub::Instant now = kStart;

    std::size_t add(gossipsub::Config config = test_config()) {
        const auto n = nodes.size();
        nodes.push_back(
            std::make_unique<gossipsub::Router>(key_from(static_cast<std::uint32_t>(n + 100)),
                                                std::move(config), 1000 * (n + 1), n + 7));
        index.emplace(nodes.back()->local_peer(), n);
        received.emplace_back();
        return n;
    }
    const crypto::PeerId& id(std::size_t i) const { return nodes[i]->local_peer(); }
    void connect(std::size_t a, std::size_t b,
                 gossipsub::ProtocolVersion v = gossipsub::ProtocolVersion::v1_2) {
        nodes[a]->add_peer(id(b), true, now);
        nodes[b]->add_peer(id(a), false, now);
        nodes[a]->set_peer_protocol(id(b), v);
        nodes[b]->set_peer_protocol(id(a), v);
    }
    void pump() {
        for (int round = 0; round < 1000; ++round) {
            bool any = false;
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                for (const auto& peer : nodes[i]->take_peers_with_output()) {
                    while (gossipsub::Frame f = nodes[i]->next_frame(peer, now)) {
                        any = true;
                        auto h = gossipsub::decode_frame_header(*f, gossipsub::kMaxTransmitSize);
                        ASSERT_EQ(h.status, gossipsub::FrameStatus::ok);
                        auto rpc = gossipsub::decode_rpc(std::span(*f).subspan(h.header_length));
                        ASSERT_TRUE(rpc);
                        nodes[index.at(peer)]->handle_rpc(id(i), std::move(*rpc), now);
                    }
                }
                while (auto e = nodes[i]->poll_event()) received[i].push_back(std::move(*e));
            }
            if (!any) return;
        }
        FAIL() << "network never went quiet";
    }
    void tick(int beats = 1) {
        for (int b = 0; b < beats; ++b) {
            now += 1s;
            for (auto& n : nodes) n->heartbeat(now);
            pump();
        }
    }
};

// Frames a router queued for a scripted peer, decoded.
inline std::vector<gossipsub::Rpc> drain(gossipsub::Router& r, const crypto::PeerId& peer,
                                         gossipsub::Instant now) {
    std::vector<gossipsub::Rpc> out;
    while (gossipsub::Frame f = r.next_frame(peer, now)) {
        auto h = gossipsub::decode_frame_header(*f, gossipsub::kMaxTransmitSize);
        auto rpc = gossipsub::decode_rpc(std::span(*f).subspan(h.header_length));
        EXPECT_TRUE(rpc);
        if (rpc) out.push_back(std::move(*rpc));
    }
    return out;
}

inline gossipsub::Rpc subscribe_rpc(const std::string& topic, bool on = true) {
    gossipsub::Rpc r;
    r.subscriptions.push_back(gossipsub::SubOpts{on, topic});
    return r;
}
inline gossipsub::Rpc control_rpc(gossipsub::ControlMessage c) {
    gossipsub::Rpc r;
    r.control = std::move(c);
    return r;
}
inline gossipsub::Rpc publish_rpc(gossipsub::Message m) {
    gossipsub::Rpc r;
    r.publish.push_back(std::move(m));
    return r;
}

template <typename F>
std::size_t count_control(const std::vector<gossipsub::Rpc>& rpcs, F field) {
    std::size_t n = 0;
    for (const auto& r : rpcs)
        if (r.control) n += field(*r.control).size();
    return n;
}

}  // namespace networking::testing
