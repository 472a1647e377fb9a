// The router without sockets: several routers on an in-memory network: meshes, publish
// errors, gossip, GRAFT/PRUNE and subscriptions.
#include "networking/gossipsub/signing.h"
#include "networking/testing/gossip_router_network.h"

using namespace networking;
using namespace networking::gossipsub;
using namespace networking::testing;

TEST(Router, TwoNodesExchangeMessagesBothWays) {
    RouterNetwork net;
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
    RouterNetwork net;
    auto a = net.add();
    Router& r = *net.nodes[a];
    EXPECT_EQ(r.subscribe("t", net.now).value(), true);
    EXPECT_EQ(r.subscribe("t", net.now).value(), false);
    EXPECT_TRUE(r.unsubscribe("t", net.now));
    EXPECT_FALSE(r.unsubscribe("t", net.now));
}

TEST(Router, PublishErrors) {
    RouterNetwork net;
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
    EXPECT_EQ(r.publish("t", Bytes(kMaxTransmitSize, 7), net.now).error(),
              PublishError::message_too_large());
    EXPECT_EQ(r.publish("t", Bytes(kMaxTransmitSize - 100, 7), net.now).error(),
              PublishError::message_too_large());
    EXPECT_TRUE(r.publish("t", Bytes(kMaxTransmitSize - 200, 7), net.now));
    net.pump();
    EXPECT_EQ(net.received[b].size(), 2u);
}

TEST(Router, AllQueuesFullWhenNoRecipientDrains) {
    RouterNetwork net;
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
        if (res)
            ++accepted;
        else
            error = res.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "AllQueuesFull(2)");
    EXPECT_EQ(accepted, kMaxQueuedPublishesPerPeer);
    // Draining one peer lets publishes through again.
    while (r.next_frame(net.id(b), net.now)) {
    }
    EXPECT_TRUE(r.publish("t", Bytes{1}, net.now));
}

TEST(Router, MeshOfTwentyDeliversExactlyOnce) {
    RouterNetwork net;
    constexpr std::size_t kNodes = 20;
    for (std::size_t i = 0; i < kNodes; ++i) net.add();
    for (std::size_t i = 0; i < kNodes; ++i)
        for (std::size_t j = i + 1; j < kNodes; ++j)
            net.connect(i, j, j % 3 == 0 ? ProtocolVersion::v1_1 : ProtocolVersion::v1_2);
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
        for (const auto& p : mesh)
            EXPECT_TRUE(net.nodes[net.index.at(p)]->mesh_peers("t").contains(net.id(i)));
    }
    for (std::size_t i = 0; i < kNodes; ++i)
        ASSERT_TRUE(net.nodes[i]->publish("t", Bytes{static_cast<std::uint8_t>(i)}, net.now));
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
    RouterNetwork net;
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

TEST(Router, GraftAndPruneRules) {
    RouterNetwork net;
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
    RouterNetwork net;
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

TEST(Router, NewPeersLearnOurSubscriptions) {
    RouterNetwork net;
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

// A peer that lost our subscriptions with a failed stream hears them again, as they stand
// now; with nothing subscribed, or for a peer we do not know, nothing is queued.
TEST(Router, SubscriptionsAreAnnouncedAgainToAPeerThatMayHaveLostThem) {
    Router r(key_from(1), test_config(), 1, 1);
    const auto peer = id_of(key_from(2)), stranger = id_of(key_from(3));
    r.add_peer(peer, true, kStart);
    r.announce_subscriptions(peer, kStart);
    EXPECT_TRUE(drain(r, peer, kStart).empty());
    ASSERT_TRUE(r.subscribe("x", kStart));
    ASSERT_TRUE(r.subscribe("y", kStart));
    EXPECT_TRUE(r.unsubscribe("y", kStart));
    EXPECT_FALSE(drain(r, peer, kStart).empty());  // as they went out at the time
    r.announce_subscriptions(peer, kStart);
    auto again = drain(r, peer, kStart);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].subscriptions, (std::vector<SubOpts>{SubOpts{true, "x"}}));
    r.announce_subscriptions(stranger, kStart);
    EXPECT_TRUE(drain(r, stranger, kStart).empty());
}
