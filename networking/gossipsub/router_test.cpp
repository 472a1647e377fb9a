// The router without sockets: several routers joined by an in-memory "network" that
// moves their queued frames, and single routers faced with a scripted peer.
#include "networking/gossipsub/router.h"
#include "networking/gossipsub/rpc_codec.h"
#include "networking/gossipsub/signing.h"

#include <gtest/gtest.h>

#include <map>

using namespace networking;
using namespace networking::gossipsub;

namespace {

crypto::Ed25519Keypair key_from(std::uint32_t n) {
    std::array<std::uint8_t, 32> seed{};
    for (int i = 0; i < 4; ++i) seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    seed[31] = 0x5a;
    return crypto::Ed25519Keypair::from_seed(seed);
}
crypto::PeerId id_of(const crypto::Ed25519Keypair& k) { return crypto::PeerId::from_public_key(k.public_key()); }

Config test_config() { return *overlay_config(std::nullopt); }

const Instant kStart = Instant{} + std::chrono::hours(1);

// Routers joined pairwise; pump() delivers every queued frame until all are quiet.
struct Network {
    std::vector<std::unique_ptr<Router>> nodes;
    std::map<crypto::PeerId, std::size_t> index;
    std::vector<std::vector<MessageEvent>> received;
    Instant now = kStart;

    std::size_t add(Config config = test_config()) {
        const auto n = nodes.size();
        nodes.push_back(std::make_unique<Router>(key_from(static_cast<std::uint32_t>(n + 100)), std::move(config),
                                                 1000 * (n + 1), n + 7));
        index.emplace(nodes.back()->local_peer(), n);
        received.emplace_back();
        return n;
    }
    const crypto::PeerId& id(std::size_t i) const { return nodes[i]->local_peer(); }
    void connect(std::size_t a, std::size_t b, ProtocolVersion v = ProtocolVersion::v1_2) {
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
                    while (Frame f = nodes[i]->next_frame(peer, now)) {
                        any = true;
                        auto h = decode_frame_header(*f, kMaxTransmitSize);
                        ASSERT_EQ(h.status, FrameStatus::ok);
                        auto rpc = decode_rpc(std::span(*f).subspan(h.header_length));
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
std::vector<Rpc> drain(Router& r, const crypto::PeerId& peer, Instant now) {
    std::vector<Rpc> out;
    while (Frame f = r.next_frame(peer, now)) {
        auto h = decode_frame_header(*f, kMaxTransmitSize);
        auto rpc = decode_rpc(std::span(*f).subspan(h.header_length));
        EXPECT_TRUE(rpc);
        if (rpc) out.push_back(std::move(*rpc));
    }
    return out;
}

Rpc subscribe_rpc(const std::string& topic, bool on = true) {
    Rpc r;
    r.subscriptions.push_back(SubOpts{on, topic});
    return r;
}
Rpc control_rpc(ControlMessage c) {
    Rpc r;
    r.control = std::move(c);
    return r;
}
Rpc publish_rpc(Message m) {
    Rpc r;
    r.publish.push_back(std::move(m));
    return r;
}

template <typename F>
std::size_t count_control(const std::vector<Rpc>& rpcs, F field) {
    std::size_t n = 0;
    for (const auto& r : rpcs)
        if (r.control) n += field(*r.control).size();
    return n;
}

}  // namespace

TEST(Router, TwoNodesExchangeMessagesBothWays) {
    Network net;
    auto a = net.add(), b = net.add();
    net.connect(a, b);
    ASSERT_TRUE(net.nodes[a]->subscribe("chat", net.now).value());
    ASSERT_TRUE(net.nodes[b]->subscribe("chat", net.now).value());
    net.pump();
    EXPECT_EQ(net.nodes[a]->mesh_peers("chat"), std::set{net.id(b)});
    EXPECT_EQ(net.nodes[b]->mesh_peers("chat"), std::set{net.id(a)});

    auto id = net.nodes[a]->publish("chat", Bytes{1, 2, 3}, net.now);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(*id, message_id(net.id(a), 1001));  // first publish: seed + 1
    ASSERT_TRUE(net.nodes[b]->publish("chat", Bytes{4}, net.now));
    net.pump();
    ASSERT_EQ(net.received[b].size(), 1u);
    EXPECT_EQ(net.received[b][0].author, net.id(a));
    EXPECT_EQ(net.received[b][0].topic, "chat");
    EXPECT_EQ(net.received[b][0].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(net.received[b][0].id, *id);
    ASSERT_EQ(net.received[a].size(), 1u);
    EXPECT_EQ(net.received[a][0].data, Bytes{4});
}

TEST(Router, SubscribeAndUnsubscribeReplies) {
    Network net;
    auto a = net.add();
    Router& r = *net.nodes[a];
    EXPECT_EQ(r.subscribe("t", net.now).value(), true);
    EXPECT_EQ(r.subscribe("t", net.now).value(), false);
    EXPECT_TRUE(r.unsubscribe("t", net.now));
    EXPECT_FALSE(r.unsubscribe("t", net.now));
}

TEST(Router, PublishErrors) {
    Network net;
    auto a = net.add(), b = net.add();
    Router& r = *net.nodes[a];
    // Nobody connected, then a peer connected but not on the topic.
    EXPECT_EQ(r.publish("t", Bytes{1}, net.now).error(), PublishError::insufficient_peers());
    net.connect(a, b);
    net.nodes[b]->subscribe("other", net.now);
    net.pump();
    EXPECT_EQ(r.publish("t", Bytes{1}, net.now).error(), PublishError::insufficient_peers());

    net.nodes[b]->subscribe("t", net.now);
    net.pump();
    // The whole RPC must fit in 8 MiB: 4,000,000 bytes does, the limit itself does not.
    EXPECT_TRUE(r.publish("t", Bytes(4'000'000, 7), net.now));
    EXPECT_EQ(r.publish("t", Bytes(kMaxTransmitSize, 7), net.now).error(), PublishError::message_too_large());
    EXPECT_EQ(r.publish("t", Bytes(kMaxTransmitSize - 100, 7), net.now).error(), PublishError::message_too_large());
    EXPECT_TRUE(r.publish("t", Bytes(kMaxTransmitSize - 200, 7), net.now));
    net.pump();
    EXPECT_EQ(net.received[b].size(), 2u);
}

TEST(Router, AllQueuesFullWhenNoRecipientDrains) {
    Network net;
    auto a = net.add(), b = net.add(), c = net.add();
    net.connect(a, b);
    net.connect(a, c);
    net.nodes[b]->subscribe("t", net.now);
    net.nodes[c]->subscribe("t", net.now);
    net.pump();
    Router& r = *net.nodes[a];
    // b and c never read from now on.
    std::size_t accepted = 0;
    std::optional<PublishError> error;
    for (int i = 0; i < 10000 && !error; ++i) {
        auto res = r.publish("t", Bytes{1}, net.now);
        if (res) ++accepted;
        else error = res.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "AllQueuesFull(2)");
    EXPECT_EQ(accepted, kMaxQueuedPublishesPerPeer);
    // Draining one peer lets publishes through again.
    while (r.next_frame(net.id(b), net.now)) {}
    EXPECT_TRUE(r.publish("t", Bytes{1}, net.now));
}

TEST(Router, MeshOfTwentyDeliversExactlyOnce) {
    Network net;
    constexpr std::size_t kNodes = 20;
    for (std::size_t i = 0; i < kNodes; ++i) net.add();
    for (std::size_t i = 0; i < kNodes; ++i)
        for (std::size_t j = i + 1; j < kNodes; ++j) net.connect(i, j, j % 3 == 0 ? ProtocolVersion::v1_1 : ProtocolVersion::v1_2);
    for (auto& n : net.nodes) n->subscribe("t", net.now);
    net.pump();
    // Everyone joins at once, so the first heartbeats prune crowded meshes and the pruned
    // pairs sit out a 60 s backoff before the short meshes can take them back.
    net.tick(70);
    const Config c = test_config();
    for (std::size_t i = 0; i < kNodes; ++i) {
        auto mesh = net.nodes[i]->mesh_peers("t");
        EXPECT_GE(mesh.size(), c.mesh_n_low) << i;
        EXPECT_LE(mesh.size(), c.mesh_n_high) << i;
        // Meshes are symmetric once GRAFTs and PRUNEs have settled.
        for (const auto& p : mesh) EXPECT_TRUE(net.nodes[net.index.at(p)]->mesh_peers("t").contains(net.id(i)));
    }
    for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(net.nodes[i]->publish("t", Bytes{static_cast<std::uint8_t>(i)}, net.now));
    net.pump();
    net.tick(2);
    for (std::size_t i = 0; i < kNodes; ++i) {
        EXPECT_EQ(net.received[i].size(), kNodes - 1) << i;
        std::set<crypto::PeerId> authors;
        for (const auto& e : net.received[i]) authors.insert(e.author);
        EXPECT_EQ(authors.size(), kNodes - 1) << i;
    }
}

TEST(Router, MessagesReachNonMeshPeersThroughGossip) {
    // No flood publishing, so a peer outside the publisher's mesh only learns of a
    // message by IHAVE and asks for it with IWANT.
    Config c = test_config();
    c.flood_publish = false;
    c.mesh_n = 1;
    c.mesh_n_low = 1;
    c.mesh_n_high = 1;
    c.mesh_outbound_min = 0;
    c.gossip_lazy = 1;
    Network net;
    auto a = net.add(c), b = net.add(c), d = net.add(c);
    net.connect(a, b);
    net.connect(a, d);
    for (auto& n : net.nodes) n->subscribe("t", net.now);
    net.pump();
    net.tick();
    ASSERT_EQ(net.nodes[a]->mesh_peers("t").size(), 1u);
    const auto outside = net.nodes[a]->mesh_peers("t").contains(net.id(b)) ? d : b;
    ASSERT_TRUE(net.nodes[a]->publish("t", Bytes{9}, net.now));
    net.pump();
    EXPECT_TRUE(net.received[outside].empty());
    net.tick();  // a gossips IHAVE, the outside peer asks, a answers
    ASSERT_EQ(net.received[outside].size(), 1u);
    EXPECT_EQ(net.received[outside][0].data, Bytes{9});
}

TEST(Router, IwantIsAnsweredAtMostThreeTimesAndOnlyForCachedIds) {
    Network net;
    auto a = net.add(), src = net.add();
    net.connect(a, src);
    net.nodes[a]->subscribe("t", net.now);
    net.nodes[src]->subscribe("t", net.now);
    net.pump();
    ASSERT_TRUE(net.nodes[src]->publish("t", Bytes{5}, net.now));
    net.pump();
    ASSERT_EQ(net.received[a].size(), 1u);
    const MessageId id = net.received[a][0].id;

    Router& r = *net.nodes[a];
    const auto probe = id_of(key_from(999));
    r.add_peer(probe, false, net.now);
    drain(r, probe, net.now);
    ControlMessage want;
    want.iwant.push_back(ControlIWant{{id, "unknown-id"}});
    std::size_t answers = 0;
    for (int i = 0; i < 6; ++i) {
        r.handle_rpc(probe, control_rpc(want), net.now);
        for (const auto& rpc : drain(r, probe, net.now)) answers += rpc.publish.size();
    }
    EXPECT_EQ(answers, 3u);
}

TEST(Router, IhaveIsAnsweredWithinThePerHeartbeatBudget) {
    Network net;
    auto a = net.add();
    Router& r = *net.nodes[a];
    r.subscribe("t", net.now);
    const auto probe = id_of(key_from(999));
    r.add_peer(probe, false, net.now);
    drain(r, probe, net.now);
    std::size_t asked_rpcs = 0, asked_ids = 0;
    for (int i = 0; i < 50; ++i) {
        ControlMessage have;
        std::vector<MessageId> ids;
        for (int j = 0; j < 200; ++j) ids.push_back("id-" + std::to_string(i) + "-" + std::to_string(j));
        have.ihave.push_back(ControlIHave{"t", ids});
        have.ihave.push_back(ControlIHave{"not-ours", ids});
        r.handle_rpc(probe, control_rpc(have), net.now);
        auto out = drain(r, probe, net.now);
        for (const auto& rpc : out)
            if (rpc.control)
                for (const auto& w : rpc.control->iwant) {
                    ++asked_rpcs;
                    asked_ids += w.message_ids.size();
                }
    }
    const Config c = test_config();
    EXPECT_EQ(asked_rpcs, c.max_ihave_messages);
    EXPECT_EQ(asked_ids, c.max_ihave_messages * 200);
    // A new heartbeat opens a new budget.
    net.now += 1s;
    r.heartbeat(net.now);
    ControlMessage have;
    have.ihave.push_back(ControlIHave{"t", {"fresh"}});
    r.handle_rpc(probe, control_rpc(have), net.now);
    EXPECT_EQ(count_control(drain(r, probe, net.now), [](const ControlMessage& m) { return m.iwant; }), 1u);
}

TEST(Router, InvalidMessagesAreDroppedAndValidOnesStillDelivered) {
    Network net;
    auto a = net.add();
    Router& r = *net.nodes[a];
    r.subscribe("t", net.now);
    const auto probe_key = key_from(500);
    const auto probe = id_of(probe_key);
    r.add_peer(probe, false, net.now);
    r.handle_rpc(probe, subscribe_rpc("t"), net.now);

    const Message good = sign_message(probe_key, probe, "t", Bytes{1}, 77);
    Message bad_sig = good;
    bad_sig.data = Bytes{2};
    Message no_source = good;
    no_source.from.reset();
    Message no_seqno = good;
    no_seqno.seqno.reset();
    Rpc rpc;
    rpc.publish = {bad_sig, no_source, no_seqno, good, good};
    r.handle_rpc(probe, std::move(rpc), net.now);
    auto e = r.poll_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, Bytes{1});
    EXPECT_EQ(e->author, probe);
    EXPECT_FALSE(r.poll_event());
    EXPECT_EQ(r.stats().invalid_messages, 3u);
    EXPECT_EQ(r.stats().duplicate_messages, 1u);
    // Our own message echoed back is not delivered.
    r.handle_rpc(probe, publish_rpc(sign_message(key_from(100), r.local_peer(), "t", Bytes{3}, 5)), net.now);
    EXPECT_FALSE(r.poll_event());
}

TEST(Router, GraftAndPruneRules) {
    Network net;
    auto a = net.add();
    Router& r = *net.nodes[a];
    r.subscribe("t", net.now);
    const auto probe = id_of(key_from(600));
    r.add_peer(probe, false, net.now);
    r.set_peer_protocol(probe, ProtocolVersion::v1_1);
    r.handle_rpc(probe, subscribe_rpc("t"), net.now);
    // The short mesh takes the subscriber at once.
    EXPECT_TRUE(r.mesh_peers("t").contains(probe));
    drain(r, probe, net.now);

    // A PRUNE with a backoff removes it and keeps it out for that long.
    ControlMessage prune;
    prune.prune.push_back(ControlPrune{"t", {}, 30});
    r.handle_rpc(probe, control_rpc(prune), net.now);
    EXPECT_FALSE(r.mesh_peers("t").contains(probe));
    EXPECT_TRUE(r.in_backoff("t", probe, net.now + 30s));
    EXPECT_FALSE(r.in_backoff("t", probe, net.now + 32s));
    net.now += 1s;
    r.heartbeat(net.now);
    EXPECT_FALSE(r.mesh_peers("t").contains(probe));

    // A GRAFT during backoff is answered with a PRUNE carrying our backoff.
    ControlMessage graft;
    graft.graft.push_back(ControlGraft{"t"});
    graft.graft.push_back(ControlGraft{"unknown-topic"});
    r.handle_rpc(probe, control_rpc(graft), net.now);
    EXPECT_FALSE(r.mesh_peers("t").contains(probe));
    auto out = drain(r, probe, net.now);
    ASSERT_EQ(count_control(out, [](const ControlMessage& m) { return m.prune; }), 1u);
    EXPECT_EQ(out.back().control->prune[0].backoff, 60u);

    // A hostile backoff is clamped rather than overflowing.
    ControlMessage huge;
    huge.prune.push_back(ControlPrune{"t", {}, ~0ull});
    r.handle_rpc(probe, control_rpc(huge), net.now);
    EXPECT_FALSE(r.in_backoff("t", probe, net.now + std::chrono::hours(2)));

    // After the backoff a GRAFT is accepted.
    net.now += std::chrono::hours(2);
    r.heartbeat(net.now);
    r.handle_rpc(probe, control_rpc(graft), net.now);
    EXPECT_TRUE(r.mesh_peers("t").contains(probe));
}

TEST(Router, UnsubscribePrunesWithBackoffOnlyForNewerPeers) {
    Network net;
    auto a = net.add(), old_peer = net.add(), new_peer = net.add();
    net.connect(a, old_peer, ProtocolVersion::v1_0);
    net.connect(a, new_peer, ProtocolVersion::v1_1);
    for (auto& n : net.nodes) n->subscribe("t", net.now);
    net.pump();
    Router& r = *net.nodes[a];
    ASSERT_EQ(r.mesh_peers("t").size(), 2u);
    r.take_peers_with_output();
    EXPECT_TRUE(r.unsubscribe("t", net.now));
    auto to_old = drain(r, net.id(old_peer), net.now);
    auto to_new = drain(r, net.id(new_peer), net.now);
    ASSERT_EQ(count_control(to_old, [](const ControlMessage& m) { return m.prune; }), 1u);
    ASSERT_EQ(count_control(to_new, [](const ControlMessage& m) { return m.prune; }), 1u);
    EXPECT_FALSE(to_old.back().control->prune[0].backoff);
    EXPECT_EQ(to_new.back().control->prune[0].backoff, 10u);
    EXPECT_EQ(to_old.front().subscriptions.at(0), (SubOpts{false, "t"}));
}

TEST(Router, IdontwantIsSentForLargeMessagesAndHonoured) {
    Network net;
    auto a = net.add();
    Router& r = *net.nodes[a];
    r.subscribe("t", net.now);
    const auto sender_key = key_from(700);
    const auto sender = id_of(sender_key);
    const auto v12 = id_of(key_from(701)), v11 = id_of(key_from(702));
    for (auto [p, v] : {std::pair{sender, ProtocolVersion::v1_2}, {v12, ProtocolVersion::v1_2}, {v11, ProtocolVersion::v1_1}}) {
        r.add_peer(p, false, net.now);
        r.set_peer_protocol(p, v);
        r.handle_rpc(p, subscribe_rpc("t"), net.now);
    }
    ASSERT_EQ(r.mesh_peers("t").size(), 3u);
    for (auto p : {sender, v12, v11}) drain(r, p, net.now);

    // A large message: IDONTWANT to the other 1.2 mesh peer only, then the forward.
    r.handle_rpc(sender, publish_rpc(sign_message(sender_key, sender, "t", Bytes(2000, 1), 1)), net.now);
    auto to_v12 = drain(r, v12, net.now);
    auto to_v11 = drain(r, v11, net.now);
    EXPECT_EQ(count_control(to_v12, [](const ControlMessage& m) { return m.idontwant; }), 1u);
    EXPECT_EQ(count_control(to_v11, [](const ControlMessage& m) { return m.idontwant; }), 0u);
    EXPECT_EQ(to_v11.size(), 1u);  // the forward
    EXPECT_TRUE(drain(r, sender, net.now).empty());

    // A peer that said IDONTWANT does not get that message forwarded.
    const MessageId next = message_id(sender, 2);
    ControlMessage dont;
    dont.idontwant.push_back(ControlIDontWant{{next}});
    r.handle_rpc(v12, control_rpc(dont), net.now);
    r.handle_rpc(sender, publish_rpc(sign_message(sender_key, sender, "t", Bytes{1}, 2)), net.now);
    EXPECT_TRUE(drain(r, v12, net.now).empty());
    EXPECT_EQ(drain(r, v11, net.now).size(), 1u);

    // The list per peer is capped, and forgotten after its timeout.
    ControlMessage flood;
    flood.idontwant.emplace_back();
    for (int i = 0; i < 3 * static_cast<int>(kMaxIdontwantPerPeer); ++i) flood.idontwant[0].message_ids.push_back(std::to_string(i));
    r.handle_rpc(v12, control_rpc(flood), net.now);
    EXPECT_EQ(r.idontwant_count(v12), kMaxIdontwantPerPeer);
    net.now += 4s;
    r.heartbeat(net.now);
    EXPECT_EQ(r.idontwant_count(v12), 0u);
}

TEST(Router, HostileSubscriptionsAreBounded) {
    Network net;
    auto a = net.add();
    Router& r = *net.nodes[a];
    const auto probe = id_of(key_from(800));
    r.add_peer(probe, false, net.now);
    Rpc many;
    for (int i = 0; i < 5000; ++i) many.subscriptions.push_back(SubOpts{true, "topic-" + std::to_string(i)});
    many.subscriptions.push_back(SubOpts{true, std::string(kMaxTopicBytes + 1, 'x')});
    many.subscriptions.push_back(SubOpts{true, std::nullopt});
    r.handle_rpc(probe, std::move(many), net.now);
    EXPECT_EQ(r.peer_topic_count(probe), kMaxTopicsPerPeer);
    // Leaving forgets it everywhere.
    r.remove_peer(probe);
    EXPECT_TRUE(r.topic_peers("topic-1").empty());
    // RPCs from a peer we do not know are ignored.
    r.handle_rpc(probe, subscribe_rpc("t"), net.now);
    EXPECT_TRUE(r.topic_peers("t").empty());
}

TEST(Router, NewPeersLearnOurSubscriptions) {
    Network net;
    auto a = net.add(), b = net.add();
    net.nodes[a]->subscribe("x", net.now);
    net.nodes[a]->subscribe("y", net.now);
    net.connect(a, b);
    net.pump();
    EXPECT_EQ(net.nodes[b]->topic_peers("x"), std::set{net.id(a)});
    EXPECT_EQ(net.nodes[b]->topic_peers("y"), std::set{net.id(a)});
    net.nodes[a]->unsubscribe("x", net.now);
    net.pump();
    EXPECT_TRUE(net.nodes[b]->topic_peers("x").empty());
}
