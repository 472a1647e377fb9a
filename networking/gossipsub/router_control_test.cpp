// The router facing a scripted peer: IHAVE/IWANT budgets, IDONTWANT, invalid messages
// and hostile subscription lists.
#include "networking/gossipsub/signing.h"
#include "networking/testing/gossip_router_network.h"

using namespace networking;
using namespace networking::gossipsub;
using namespace networking::testing;

TEST(Router, IwantIsAnsweredAtMostThreeTimesAndOnlyForCachedIds) {
    RouterNetwork net;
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
    RouterNetwork net;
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
        for (int j = 0; j < 200; ++j)
            ids.push_back("id-" + std::to_string(i) + "-" + std::to_string(j));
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
    EXPECT_EQ(
        count_control(drain(r, probe, net.now), [](const ControlMessage& m) { return m.iwant; }),
        1u);
}

// One router subscribed to "t" and one probe peer, also subscribed, whose messages the
// test signs and hands in.
struct ProbeOnTopic {
    explicit ProbeOnTopic(std::uint32_t seed) : probe_key(key_from(seed)), probe(id_of(probe_key)) {
        r.subscribe("t", net.now);
        r.add_peer(probe, false, net.now);
        r.handle_rpc(probe, subscribe_rpc("t"), net.now);
    }
    RouterNetwork net;
    Router& r = *net.nodes[net.add()];
    const crypto::Ed25519Keypair probe_key;
    const crypto::PeerId probe;
};

TEST(Router, InvalidMessagesAreDroppedAndValidOnesStillDelivered) {
    ProbeOnTopic t(500);
    auto& [net, r, probe_key, probe] = t;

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
    r.handle_rpc(probe, publish_rpc(sign_message(key_from(100), r.local_peer(), "t", Bytes{3}, 5)),
                 net.now);
    EXPECT_FALSE(r.poll_event());
}

TEST(Router, ACopyOfAMessageAlreadySeenIsADuplicateWithoutASignatureCheck) {
    ProbeOnTopic t(501);
    auto& [net, r, probe_key, probe] = t;

    const Message good = sign_message(probe_key, probe, "t", Bytes{1}, 78);
    Message forged = good;
    forged.data = Bytes{2};  // its signature no longer matches
    Rpc rpc;
    rpc.publish = {good, forged};
    r.handle_rpc(probe, std::move(rpc), net.now);
    ASSERT_TRUE(r.poll_event());
    EXPECT_FALSE(r.poll_event());
    // The copy was named and dropped before its signature was looked at.
    EXPECT_EQ(r.stats().duplicate_messages, 1u);
    EXPECT_EQ(r.stats().invalid_messages, 0u);
}
