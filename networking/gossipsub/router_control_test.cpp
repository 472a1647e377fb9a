// The router facing a scripted peer: IHAVE/IWANT budgets, IDONTWANT, invalid messages
// and hostile subscription lists.
#include "networking/gossipsub/router_test_support.h"
#include "networking/gossipsub/signing.h"

using namespace networking;
using namespace networking::gossipsub;
using namespace networking::gossipsub::router_testing;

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
