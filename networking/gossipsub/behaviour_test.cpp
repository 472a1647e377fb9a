// Behaviours on real nodes over loopback (pnet + Noise + yamux): the I/O shell, framing
// on yamux streams, overlays kept apart by their ids, and peers sending bad input.
#include "networking/gossipsub/node_attach.h"
#include "networking/gossipsub/rpc_codec.h"
#include "networking/gossipsub/signing.h"
#include "networking/multiaddr/varint.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace networking;
using namespace networking::gossipsub;
using namespace std::chrono_literals;

namespace {

constexpr const char* kElectionPrefix = "/tavix/election/meshsub";
constexpr const char* kTelemetryPrefix = "/tavix/telemetry/meshsub";

struct TestNode {
    std::shared_ptr<tools::Node> node;
    std::shared_ptr<Behaviour> gossip;
    std::shared_ptr<Behaviour> election;  // may be null
    std::vector<MessageEvent> gossip_in, election_in;
};

TestNode make_node(asio::io_context& io, bool with_election) {
    tools::NodeOptions o;
    o.key = transport::preshared_key_for("gossip-tests");
    o.ping = false;
    auto key = crypto::Ed25519Keypair::generate();
    TestNode t;
    t.node = tools::Node::create(io.get_executor(), key.clone(), o);
    t.gossip = gossipsub_behaviour(io.get_executor(), key, std::nullopt);
    std::vector<std::shared_ptr<Behaviour>> all{t.gossip};
    if (with_election) {
        t.election = gossipsub_behaviour(io.get_executor(), key, kElectionPrefix);
        all.push_back(t.election);
    }
    attach_to_node(*t.node, all);
    return t;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

void drain(TestNode& n) {
    while (auto e = n.gossip->poll()) n.gossip_in.push_back(std::move(*e));
    if (n.election)
        while (auto e = n.election->poll()) n.election_in.push_back(std::move(*e));
}

// Polls every node until `done` holds or the time runs out.
asio::awaitable<bool> wait_until(std::vector<TestNode*> nodes, std::function<bool()> done,
                                 std::chrono::milliseconds limit = 10s) {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
        for (auto* n : nodes) drain(*n);
        if (done()) co_return true;
        co_await sleep_for(20ms);
    }
    co_return false;
}

template <typename F>
void run(asio::io_context& io, F body) {
    auto fut = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    fut.get();
}

void stop_all(std::vector<TestNode*> nodes) {
    for (auto* n : nodes) {
        n->gossip->stop();
        if (n->election) n->election->stop();
        n->node->stop();
    }
}

const auto kLoopback = *multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");

}  // namespace

TEST(Behaviour, AdvertisesSevenIdsOverThreeInstances) {
    asio::io_context io;
    auto key = crypto::Ed25519Keypair::generate();
    std::vector<std::string> all;
    for (std::optional<std::string_view> prefix : {std::optional<std::string_view>(), std::optional<std::string_view>(kElectionPrefix), std::optional<std::string_view>(kTelemetryPrefix)}) {
        auto b = gossipsub_behaviour(io.get_executor(), key, prefix);
        for (auto& p : b->protocols()) all.push_back(p);
        b->stop();
    }
    EXPECT_EQ(all, (std::vector<std::string>{"/meshsub/1.2.0", "/meshsub/1.1.0", "/meshsub/1.0.0",
                                             "/tavix/election/meshsub/1.1.0", "/tavix/election/meshsub/1.0.0",
                                             "/tavix/telemetry/meshsub/1.1.0", "/tavix/telemetry/meshsub/1.0.0"}));
    EXPECT_FALSE(protocol_ids("no-slash"));
}

TEST(Behaviour, ThreeNodesDeliverExactlyOncePerOverlay) {
    asio::io_context io;
    TestNode a = make_node(io, true), b = make_node(io, true), c = make_node(io, false);
    std::vector<TestNode*> all{&a, &b, &c};
    run(io, [&]() -> asio::awaitable<void> {
        auto addr_b = b.node->listen(kLoopback);
        auto addr_c = c.node->listen(kLoopback);
        EXPECT_TRUE(addr_b && addr_c);
        for (auto* n : all) {
            EXPECT_TRUE(n->gossip->subscribe("t").value());
            if (n->election) {
                EXPECT_TRUE(n->election->subscribe("election_messages").value());
            }
        }
        EXPECT_TRUE(co_await a.node->dial(*addr_b));
        EXPECT_TRUE(co_await a.node->dial(*addr_c));
        EXPECT_TRUE(co_await b.node->dial(*addr_c));
        // Subscriptions travel once the streams are up.
        EXPECT_TRUE(co_await wait_until(all, [&] {
            return a.gossip->router().topic_peers("t").size() == 2 && b.gossip->router().topic_peers("t").size() == 2 &&
                   c.gossip->router().topic_peers("t").size() == 2 &&
                   a.election->router().topic_peers("election_messages").size() == 1;
        }));
        // c runs no election instance, so the election overlay is a and b only.
        EXPECT_TRUE(a.election->publish("election_messages", Bytes{1}));
        EXPECT_TRUE(a.gossip->publish("t", Bytes{2}));
        EXPECT_TRUE(b.gossip->publish("t", Bytes(4'000'000, 3)));
        EXPECT_EQ(a.election->publish("nobody-here", Bytes{1}).error().display(), "InsufficientPeers");
        EXPECT_EQ(a.gossip->publish("t", Bytes(kMaxTransmitSize, 1)).error().display(), "MessageTooLarge");
        EXPECT_TRUE(co_await wait_until(all, [&] {
            return b.election_in.size() == 1 && b.gossip_in.size() == 1 && c.gossip_in.size() == 2 &&
                   a.gossip_in.size() == 1;
        }));
        co_await sleep_for(300ms);  // room for duplicates, were there any
        for (auto* n : all) drain(*n);
        stop_all(all);
    });
    ASSERT_EQ(b.election_in.size(), 1u);
    EXPECT_EQ(b.election_in[0].author, a.gossip->local_peer());
    EXPECT_EQ(b.election_in[0].topic, "election_messages");
    EXPECT_EQ(a.election_in.size(), 0u);
    ASSERT_EQ(a.gossip_in.size(), 1u);
    EXPECT_EQ(a.gossip_in[0].data.size(), 4'000'000u);
    EXPECT_EQ(b.gossip_in.size(), 1u);
    EXPECT_EQ(c.gossip_in.size(), 2u);
}

TEST(Behaviour, BadInputOnOneStreamLeavesTheNodeServing) {
    asio::io_context io;
    TestNode a = make_node(io, false), b = make_node(io, false);
    std::vector<TestNode*> all{&a, &b};
    auto rogue_key = crypto::Ed25519Keypair::generate();
    tools::NodeOptions o;
    o.key = transport::preshared_key_for("gossip-tests");
    o.ping = false;
    auto rogue = tools::Node::create(io.get_executor(), rogue_key.clone(), o);
    run(io, [&]() -> asio::awaitable<void> {
        auto addr_a = a.node->listen(kLoopback);
        EXPECT_TRUE(addr_a);
        a.gossip->subscribe("t");
        b.gossip->subscribe("t");
        EXPECT_TRUE(co_await b.node->dial(*addr_a));
        auto conn = co_await rogue->dial(*addr_a);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        auto opener = yamux_opener((*conn)->muxer);
        const std::vector<std::string> v11{std::string("/meshsub/1.1.0")};

        // Stream 1: garbage inside a well-formed frame, then a valid subscription and a
        // message with a bad signature: the frame is skipped, the rest is handled.
        auto s1 = co_await opener(v11);
        EXPECT_TRUE(s1);
        Bytes bytes{3, 0xff, 0xff, 0xff};
        Rpc sub;
        sub.subscriptions.push_back(SubOpts{true, "t"});
        auto f = encode_frame(sub);
        bytes.insert(bytes.end(), f.begin(), f.end());
        Message forged = sign_message(rogue_key, crypto::PeerId::from_public_key(rogue_key.public_key()), "t", Bytes{6}, 1);
        forged.data = Bytes{7};
        Rpc bad;
        bad.publish.push_back(forged);
        Message sourceless = sign_message(rogue_key, crypto::PeerId::from_public_key(rogue_key.public_key()), "t", Bytes{8}, 2);
        sourceless.from.reset();
        bad.publish.push_back(sourceless);
        f = encode_frame(bad);
        bytes.insert(bytes.end(), f.begin(), f.end());
        EXPECT_TRUE(co_await s1->stream->write_all(bytes));
        EXPECT_TRUE(co_await wait_until(all, [&] { return a.gossip->router().topic_peers("t").size() == 2; }));

        // Stream 2 announces a frame over 8 MiB: that stream is closed by a.
        auto s2 = co_await opener(v11);
        EXPECT_TRUE(s2);
        Bytes huge;
        multiaddr::append_varint(huge, kMaxTransmitSize + 1);
        EXPECT_TRUE(co_await s2->stream->write_all(huge));
        std::array<std::uint8_t, 16> buf{};
        auto r = co_await s2->stream->read_some(buf);
        EXPECT_TRUE(!r || *r == 0);  // closed or reset, and nothing sent on it

        // The honest peer still gets through, and nothing forged was delivered.
        EXPECT_TRUE(b.gossip->publish("t", Bytes{9}));
        EXPECT_TRUE(co_await wait_until(all, [&] { return a.gossip_in.size() == 1; }));
        EXPECT_GE(a.gossip->router().stats().invalid_messages, 2u);
        rogue->stop();
        stop_all(all);
    });
    ASSERT_EQ(a.gossip_in.size(), 1u);
    EXPECT_EQ(a.gossip_in[0].data, Bytes{9});
}
