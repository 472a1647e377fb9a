// Gossip instances in real swarms over loopback (pnet + Noise + yamux) on a 4-thread
// runtime: the behaviour's I/O, framing on yamux streams, overlays kept apart by their
// ids, and a peer sending bad input.
#include "networking/gossipsub/rpc_codec.h"
#include "networking/gossipsub/signing.h"
#include "networking/multiaddr/varint.h"
#include "networking/testing/node.h"
#include "networking/transport/protocol_stream.h"
#include "networking/testing/gossip_overlays.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace networking;
using namespace networking::gossipsub;
using namespace networking::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCluster = "gossip-tests";
constexpr std::string_view kElection = "/tavix/election/meshsub";
constexpr std::string_view kTelemetry = "/tavix/telemetry/meshsub";
const std::optional<std::string_view> kDefault;

bool from_instance(const OverlayEvent& e, std::size_t i) { return e.instance == i; }

}  // namespace

TEST(Behaviour, AdvertisesSevenIdsOverThreeInstances) {
    asio::io_context io;
    auto key = crypto::Ed25519Keypair::generate();
    std::vector<std::string> all;
    for (auto prefix : {kDefault, std::optional(kElection), std::optional(kTelemetry)})
        for (auto& p : gossipsub_behaviour(io.get_executor(), key, prefix)->inbound_protocols()) all.push_back(p);
    EXPECT_EQ(all, (std::vector<std::string>{"/meshsub/1.2.0", "/meshsub/1.1.0", "/meshsub/1.0.0",
                                             "/tavix/election/meshsub/1.1.0", "/tavix/election/meshsub/1.0.0",
                                             "/tavix/telemetry/meshsub/1.1.0", "/tavix/telemetry/meshsub/1.0.0"}));
    EXPECT_FALSE(protocol_ids("no-slash"));
}

TEST(Behaviour, ThreeSwarmsDeliverExactlyOncePerOverlay) {
    Runtime rt(4);
    // a and b run the default and the election instance, c only the default one.
    auto a = make_overlay_node(rt, kCluster, {kDefault, kElection});
    auto b = make_overlay_node(rt, kCluster, {kDefault, kElection});
    auto c = make_overlay_node(rt, kCluster, {kDefault});
    for (auto* n : {&a, &b, &c})
        n->on([](Overlays& o) {
            EXPECT_TRUE(o.at(0).subscribe("t").value());
            if (o.size() > 1) {
                EXPECT_TRUE(o.at(1).subscribe("election_messages").value());
            }
            return 0;
        });
    dial(a, b);
    dial(a, c);
    dial(b, c);
    ASSERT_TRUE(wait_until([&] {
        auto peers = [](OverlayNode& n, std::size_t i, const char* t) {
            return n.on([&](Overlays& o) { return o.at(i).router().topic_peers(t).size(); });
        };
        return peers(a, 0, "t") == 2 && peers(b, 0, "t") == 2 && peers(c, 0, "t") == 2 &&
               peers(a, 1, "election_messages") == 1 && peers(b, 1, "election_messages") == 1;
    }));

    a.on([](Overlays& o) {
        EXPECT_TRUE(o.at(1).publish("election_messages", Bytes{1}));
        EXPECT_TRUE(o.at(0).publish("t", Bytes{2}));
        EXPECT_EQ(o.at(1).publish("nobody-here", Bytes{1}).error().display(), "InsufficientPeers");
        EXPECT_EQ(o.at(0).publish("t", Bytes(kMaxTransmitSize, 1)).error().display(), "MessageTooLarge");
        return 0;
    });
    b.on([](Overlays& o) { return o.at(0).publish("t", Bytes(4'000'000, 3)).has_value(); });
    ASSERT_TRUE(wait_until([&] {
        return b.received(1) == 1 && b.received(0) == 1 && c.received(0) == 2 && a.received(0) == 1;
    }));
    std::this_thread::sleep_for(300ms);  // room for duplicates, were there any
    EXPECT_EQ(a.received(0), 1u);
    EXPECT_EQ(a.received(1), 0u);
    EXPECT_EQ(b.received(0), 1u);
    EXPECT_EQ(b.received(1), 1u);
    EXPECT_EQ(c.received(0), 2u);
    for (const auto& e : b.harness->events())
        if (from_instance(e, 1)) {
            EXPECT_EQ(e.message.author, a.peer);
            EXPECT_EQ(e.message.topic, "election_messages");
        }
    for (const auto& e : a.harness->events()) EXPECT_EQ(e.message.data.size(), 4'000'000u);
    for (auto* n : {&a, &b, &c}) n->harness->stop();
}

TEST(Behaviour, BadInputOnOneStreamLeavesTheNodeServing) {
    Runtime rt(4);
    auto a = make_overlay_node(rt, kCluster, {kDefault});
    auto b = make_overlay_node(rt, kCluster, {kDefault});
    a.on([](Overlays& o) { return o.at(0).subscribe("t").value(); });
    b.on([](Overlays& o) { return o.at(0).subscribe("t").value(); });
    dial(b, a);

    // The rogue is a bare host: it speaks gossip only through the raw streams below.
    auto rogue_key = crypto::Ed25519Keypair::generate();
    const auto rogue_id = crypto::PeerId::from_public_key(rogue_key.public_key());
    networking::testing::NodeOptions o;
    o.key = crypto::preshared_key_for(kCluster);
    o.ping = false;
    auto rogue = networking::testing::Node::create(rt.executor(), rogue_key.clone(), o);
    auto conn = rt.run([&]() -> asio::awaitable<Result<std::shared_ptr<const transport::Connection>>> {
        co_return co_await rogue->dial(a.addr);
    }());
    ASSERT_TRUE(conn) << conn.error().message;
    auto open = [&](const char* protocol) {
        return rt.run([muxer = (*conn)->muxer, p = std::string(protocol)]() -> asio::awaitable<Result<transport::ByteStreamPtr>> {
            co_return co_await transport::open_protocol_stream(*muxer, p);
        }());
    };
    auto write = [&](transport::ByteStream& s, Bytes bytes) {
        return rt.run([&s, bytes = std::move(bytes)]() -> asio::awaitable<bool> {
            co_return (co_await s.write_all(bytes)).has_value();
        }());
    };

    // Stream 1: garbage inside a well-formed frame, then a valid subscription, then a
    // forged and a sourceless message: the bad frame is skipped, the rest is handled.
    auto s1 = open("/meshsub/1.1.0");
    ASSERT_TRUE(s1) << s1.error().message;
    Bytes bytes{3, 0xff, 0xff, 0xff};
    Rpc sub;
    sub.subscriptions.push_back(SubOpts{true, "t"});
    auto f = encode_frame(sub);
    bytes.insert(bytes.end(), f.begin(), f.end());
    Message forged = sign_message(rogue_key, rogue_id, "t", Bytes{6}, 1);
    forged.data = Bytes{7};
    Message sourceless = sign_message(rogue_key, rogue_id, "t", Bytes{8}, 2);
    sourceless.from.reset();
    Rpc bad;
    bad.publish = {forged, sourceless};
    f = encode_frame(bad);
    bytes.insert(bytes.end(), f.begin(), f.end());
    ASSERT_TRUE(write(**s1, bytes));
    ASSERT_TRUE(wait_until([&] { return a.on([](Overlays& o) { return o.at(0).router().topic_peers("t").size(); }) == 2; }));
    ASSERT_TRUE(wait_until([&] { return a.on([](Overlays& o) { return o.at(0).router().stats().invalid_messages; }) == 2; }));

    // Stream 2 announces a frame over 8 MiB: a closes that stream without reading it.
    auto s2 = open("/meshsub/1.1.0");
    ASSERT_TRUE(s2);
    Bytes huge;
    multiaddr::append_varint(huge, kMaxTransmitSize + 1);
    ASSERT_TRUE(write(**s2, huge));
    auto r = rt.run([&]() -> asio::awaitable<Result<std::size_t>> {
        std::array<std::uint8_t, 16> buf{};
        co_return co_await (*s2)->read_some(buf);
    }());
    EXPECT_TRUE(!r || *r == 0);

    // The honest peer still gets through; nothing forged was delivered.
    b.on([](Overlays& o) { return o.at(0).publish("t", Bytes{9}).has_value(); });
    ASSERT_TRUE(wait_until([&] { return a.received(0) == 1; }));
    std::this_thread::sleep_for(200ms);
    auto events = a.harness->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message.data, Bytes{9});
    EXPECT_EQ(events[0].message.author, b.peer);
    rt.run([&]() -> asio::awaitable<void> {
        rogue->stop();
        co_return;
    }());
    a.harness->stop();
    b.harness->stop();
}
