// Signature checks made by a connection's reader before the router: what gets checked
// there, and what the router does with a message that was.
#include "networking/gossipsub/pre_verify.h"
#include "networking/gossipsub/limits.h"
#include "networking/gossipsub/rpc_codec.h"
#include "networking/testing/gossip_router_network.h"

using namespace networking;
using namespace networking::gossipsub;
using namespace networking::testing;

namespace {

Message tampered(Message m) {
    m.data->push_back(0);  // the signature no longer covers the data
    return m;
}

}  // namespace

TEST(PreVerifier, ChecksOnlyNewMessagesOnOurTopicsAndStopsAtAForgery) {
    const auto k1 = key_from(1), k2 = key_from(2);
    const auto a1 = id_of(k1), a2 = id_of(k2);
    auto shared = std::make_shared<CheckedMessages>();
    shared->subscribed("t");
    shared->subscribed("gone");
    shared->unsubscribed("gone");

    Message no_seqno = sign_message(k1, a1, "t", Bytes{1}, 9);
    no_seqno.seqno.reset();
    struct Case {
        const char* what;
        Message message;
        bool checked;
    };
    const Case first_rpc[] = {
        {"valid, on our topic", sign_message(k1, a1, "t", Bytes{1}, 1), true},
        {"on a topic we do not take", sign_message(k1, a1, "other", Bytes{1}, 2), false},
        {"on a topic we left", sign_message(k1, a1, "gone", Bytes{1}, 3), false},
        {"a copy of the first", sign_message(k1, a1, "t", Bytes{1}, 1), false},
        {"no sequence number", no_seqno, false},
        {"another author", sign_message(k2, a2, "t", Bytes{2}, 1), true},
    };
    PreVerifier stream(shared);
    Rpc rpc;
    for (const auto& c : first_rpc) rpc.publish.push_back(c.message);
    stream.check(rpc);
    for (std::size_t i = 0; i < std::size(first_rpc); ++i)
        EXPECT_EQ(rpc.publish[i].signature_checked, first_rpc[i].checked) << first_rpc[i].what;

    // Another stream shares what was checked: the same copy is not checked twice.
    PreVerifier other(shared);
    Rpc again = publish_rpc(sign_message(k2, a2, "t", Bytes{2}, 1));
    other.check(again);
    EXPECT_FALSE(again.publish[0].signature_checked);

    // A forgery: nothing after it on that stream is checked any more (the router checks
    // and penalises), while the other stream goes on.
    Rpc forged = publish_rpc(tampered(sign_message(k1, a1, "t", Bytes{1}, 10)));
    forged.publish.push_back(sign_message(k1, a1, "t", Bytes{1}, 11));
    stream.check(forged);
    EXPECT_FALSE(forged.publish[0].signature_checked);
    EXPECT_FALSE(forged.publish[1].signature_checked);
    EXPECT_TRUE(stream.gave_up());
    Rpc later = publish_rpc(sign_message(k1, a1, "t", Bytes{1}, 12));
    stream.check(later);
    EXPECT_FALSE(later.publish[0].signature_checked);
    Rpc elsewhere = publish_rpc(sign_message(k1, a1, "t", Bytes{1}, 13));
    other.check(elsewhere);
    EXPECT_TRUE(elsewhere.publish[0].signature_checked);

    // A long RPC: the reader checks its share and leaves the rest to the router.
    Rpc burst;
    for (std::uint64_t i = 0; i <= kMaxReaderChecksPerRpc; ++i)
        burst.publish.push_back(sign_message(k2, a2, "t", Bytes{3}, 100 + i));
    other.check(burst);
    EXPECT_TRUE(burst.publish[kMaxReaderChecksPerRpc - 1].signature_checked);
    EXPECT_FALSE(burst.publish[kMaxReaderChecksPerRpc].signature_checked);
    EXPECT_FALSE(other.gave_up());

    // The mark is ours alone: it never comes off the wire.
    auto decoded = decode_rpc(encode_rpc(elsewhere));
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->publish[0].signature_checked);
}

TEST(PreVerifier, CopiesAreRememberedWithinABound) {
    CheckedMessages shared;
    EXPECT_TRUE(shared.claim("first"));
    EXPECT_FALSE(shared.claim("first"));
    for (std::size_t i = 0; i < CheckedMessages::kRememberedIds; ++i)
        ASSERT_TRUE(shared.claim(std::to_string(i)));
    EXPECT_TRUE(shared.claim("first"));  // the oldest went to make room
}

TEST(PreVerifier, TheRouterTakesACheckedMessageWithoutSpendingItsBudget) {
    RouterNetwork net;
    auto a = net.add(), b = net.add();
    net.connect(a, b);
    ASSERT_TRUE(net.nodes[a]->subscribe("t", net.now).value());
    ASSERT_TRUE(net.nodes[b]->subscribe("t", net.now).value());
    net.pump();
    Router& r = *net.nodes[a];
    const auto author = key_from(7);
    auto shared = std::make_shared<CheckedMessages>();
    shared->subscribed("t");
    PreVerifier stream(shared);

    Rpc checked = publish_rpc(sign_message(author, id_of(author), "t", Bytes{1}, 1));
    stream.check(checked);
    Rpc unchecked = publish_rpc(sign_message(author, id_of(author), "t", Bytes{2}, 2));

    // With no budget left, the checked message still goes through, the other waits.
    r.set_verification_budget(0);
    InboundRpc in{std::move(checked)};
    EXPECT_TRUE(r.route_rpc(net.id(b), in, net.now));
    InboundRpc waiting{std::move(unchecked)};
    EXPECT_FALSE(r.route_rpc(net.id(b), waiting, net.now));
    EXPECT_EQ(r.stats().verifications, 0u);
    EXPECT_EQ(r.stats().checked_on_read, 1u);
    r.set_verification_budget(1);
    EXPECT_TRUE(r.route_rpc(net.id(b), waiting, net.now));
    EXPECT_EQ(r.stats().verifications, 1u);

    std::vector<Bytes> delivered;
    while (auto e = r.poll_event()) delivered.push_back(e->data);
    EXPECT_EQ(delivered, (std::vector<Bytes>{{1}, {2}}));
}
