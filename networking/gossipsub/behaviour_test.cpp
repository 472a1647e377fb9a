// Gossip instances in real swarms over loopback (pnet + Noise + yamux) on a 4-thread
// runtime: the behaviour's I/O, framing on yamux streams, overlays kept apart by their
// ids, and a peer sending bad input.
#include "networking/gossipsub/frame_io.h"
#include "networking/gossipsub/rpc_codec.h"
#include "networking/gossipsub/signing.h"
#include "networking/multiaddr/varint.h"
#include "networking/testing/gossip_overlays.h"
#include "networking/testing/loopback.h"
#include "networking/testing/node.h"
#include "networking/testing/read_spy.h"
#include "networking/transport/protocol_stream.h"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <mutex>

using namespace networking;
using namespace networking::gossipsub;
using namespace networking::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCluster = "gossip-tests";
constexpr std::string_view kElection = "/tavix/election/meshsub";
constexpr std::string_view kTelemetry = "/tavix/telemetry/meshsub";
const std::optional<std::string_view> kDefault;

bool from_instance(const OverlayEvent& e, std::size_t i) {
    return e.instance == i;
}

// Kept outside the coroutine frames (GCC 12, networking/README.md).
const std::vector<std::string> kGossipIds{"/meshsub/1.1.0"}, kOtherIds{"/tavix/other/1.0.0"};

// A peer that is only a connection to a gossip node: every stream the node opens on it is
// counted and handed to `serve` on the connection's strand, with its index; the test
// speaks gossip on the streams by hand.
class BarePeer {
  public:
    using Serve = std::function<asio::awaitable<void>(std::size_t index, transport::ByteStreamPtr)>;

    static std::unique_ptr<BarePeer> connect(Runtime& rt, const OverlayNode& to, Serve serve) {
        std::unique_ptr<BarePeer> p(new BarePeer());
        auto transport =
            transport::tcp_transport_with_key(p->key_, crypto::preshared_key_for(kCluster));
        auto dialled =
            rt.run([&]() -> asio::awaitable<Result<std::shared_ptr<const transport::Connection>>> {
                auto c = co_await transport->dial(rt.executor(), to.addr);
                if (!c) co_return std::unexpected(c.error());
                co_return std::make_shared<const transport::Connection>(std::move(*c));
            }());
        EXPECT_TRUE(dialled) << dialled.error().message;
        if (!dialled) return nullptr;
        p->conn_ = std::move(*dialled);
        asio::co_spawn(p->conn_->muxer->executor(),
                       take_streams(p->conn_->muxer, p->opened_, std::move(serve)), asio::detached);
        return p;
    }
    ~BarePeer() {
        if (conn_) conn_->muxer->close();
    }

    const crypto::PeerId& id() const { return id_; }
    // Streams the node has opened so far.
    std::size_t streams() const { return opened_->load(); }
    bool connected() const { return !conn_->muxer->is_closed(); }
    // A gossip stream of our own to the node.
    Result<transport::ByteStreamPtr> open_gossip(Runtime& rt) {
        return rt.run(transport::open_protocol_stream(conn_->muxer, kGossipIds.front()));
    }

  private:
    BarePeer() = default;

    static asio::awaitable<void> take_streams(std::shared_ptr<transport::yamux::YamuxSession> muxer,
                                              std::shared_ptr<std::atomic<std::size_t>> opened,
                                              Serve serve) {
        for (;;) {
            auto s = co_await muxer->accept_stream();
            if (!s) co_return;
            const std::size_t index = opened->fetch_add(1);
            asio::co_spawn(muxer->executor(), serve(index, std::move(*s)), asio::detached);
        }
    }

    crypto::Ed25519Keypair key_ = crypto::Ed25519Keypair::generate();
    crypto::PeerId id_ = crypto::PeerId::from_public_key(key_.public_key());
    std::shared_ptr<const transport::Connection> conn_;
    std::shared_ptr<std::atomic<std::size_t>> opened_ =
        std::make_shared<std::atomic<std::size_t>>(0);
};

bool write_rpc(Runtime& rt, transport::ByteStream& stream, const Rpc& rpc) {
    return rt.run([&stream, frame = encode_frame(rpc)]() -> asio::awaitable<bool> {
        co_return (co_await stream.write_all(frame)).has_value();
    }());
}

// Reads RPCs until the stream ends, handing each to `on_rpc`.
asio::awaitable<void> read_rpcs(transport::ByteStream& stream,
                                const std::function<void(Rpc)>& on_rpc) {
    FrameReader frames(kMaxTransmitSize);
    for (;;) {
        auto body = co_await frames.next(stream);
        if (!body || !*body) co_return;
        auto rpc = decode_rpc(**body);
        if (rpc) on_rpc(std::move(*rpc));
    }
}

// An RPC that subscribes to `topic`.
Rpc subscribing_to(std::string topic) {
    Rpc r;
    r.subscriptions.push_back(SubOpts{true, std::move(topic)});
    return r;
}

// A bare host connected to a node: it speaks gossip only through raw streams it opens
// itself, so it can send what no well-behaved router would.
struct Rogue {
    crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate();
    crypto::PeerId id = crypto::PeerId::from_public_key(key.public_key());
    std::shared_ptr<networking::testing::Node> node;
    std::shared_ptr<const transport::Connection> conn;

    // Empty when the dial fails (the test then stops with `error`).
    static std::optional<Rogue> connect(Runtime& rt, const multiaddr::Multiaddr& target,
                                        std::string& error) {
        Rogue r;
        networking::testing::NodeOptions o;
        o.key = crypto::preshared_key_for(kCluster);
        o.ping = false;
        r.node = networking::testing::Node::create(rt.executor(), r.key.clone(), o);
        auto conn =
            rt.run([&]() -> asio::awaitable<Result<std::shared_ptr<const transport::Connection>>> {
                co_return co_await r.node->dial(target);
            }());
        if (!conn) {
            error = conn.error().message;
            return std::nullopt;
        }
        r.conn = *conn;
        return r;
    }

    Result<transport::ByteStreamPtr> open(Runtime& rt,
                                          std::string protocol = "/meshsub/1.1.0") const {
        return rt.run(
            [muxer = conn->muxer,
             p = std::move(protocol)]() -> asio::awaitable<Result<transport::ByteStreamPtr>> {
                co_return co_await transport::open_protocol_stream(*muxer, p);
            }());
    }

    void stop(Runtime& rt) const {
        rt.run([n = node]() -> asio::awaitable<void> {
            n->stop();
            co_return;
        }());
    }
};

}  // namespace

// The reader of a gossip stream waits for the next frame without a read buffer: a
// quiet stream costs its connection no receive memory here.
TEST(FrameReader, WaitsForTheNextFrameWithoutABuffer) {
    networking::testing::run([]() -> asio::awaitable<void> {
        auto ends = co_await tcp_pair();
        auto spy = std::make_shared<ReadSpy>(std::move(ends.first));
        auto state = spy->state();
        auto frame = encode_frame(subscribing_to("quiet"));
        EXPECT_TRUE(co_await ends.second->write_all(frame));
        auto frames = std::make_shared<FrameReader>(kMaxTransmitSize);
        auto first = co_await frames->next(*spy);
        EXPECT_TRUE(first && *first);
        if (first && *first) {
            auto rpc = decode_rpc(**first);
            EXPECT_TRUE(rpc && rpc->subscriptions.size() == 1);
        }
        // The next frame does not come; its reader owns what it uses (parameters, not
        // captures).
        auto next = [](std::shared_ptr<FrameReader> f,
                       std::shared_ptr<ReadSpy> s) -> asio::awaitable<void> {
            co_await f->next(*s);
        };
        asio::co_spawn(co_await asio::this_coro::executor, next(frames, spy), asio::detached);
        EXPECT_EQ(co_await idle_wait(*state), ReadSpy::Waiting::readiness);
        EXPECT_EQ(state->lent.load(), 0u);
        spy->close();
        ends.second->close();
    });
}

TEST(Behaviour, AdvertisesSevenIdsOverThreeInstances) {
    asio::io_context io;
    auto key = crypto::Ed25519Keypair::generate();
    std::vector<std::string> all;
    for (auto prefix : {kDefault, std::optional(kElection), std::optional(kTelemetry)})
        for (auto& p : gossipsub_behaviour(io.get_executor(), key, prefix)->inbound_protocols())
            all.push_back(p);
    EXPECT_EQ(all, (std::vector<std::string>{
                       "/meshsub/1.2.0", "/meshsub/1.1.0", "/meshsub/1.0.0",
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
        EXPECT_EQ(o.at(0).publish("t", Bytes(kMaxTransmitSize, 1)).error().display(),
                  "MessageTooLarge");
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

    std::string error;
    auto rogue = Rogue::connect(rt, a.addr, error);
    ASSERT_TRUE(rogue) << error;
    auto open = [&](const char* protocol) { return rogue->open(rt, protocol); };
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
    auto f = encode_frame(subscribing_to("t"));
    bytes.insert(bytes.end(), f.begin(), f.end());
    Message forged = sign_message(rogue->key, rogue->id, "t", Bytes{6}, 1);
    forged.data = Bytes{7};
    Message sourceless = sign_message(rogue->key, rogue->id, "t", Bytes{8}, 2);
    sourceless.from.reset();
    Rpc bad;
    bad.publish = {forged, sourceless};
    f = encode_frame(bad);
    bytes.insert(bytes.end(), f.begin(), f.end());
    ASSERT_TRUE(write(**s1, bytes));
    ASSERT_TRUE(wait_until([&] {
        return a.on([](Overlays& o) { return o.at(0).router().topic_peers("t").size(); }) == 2;
    }));
    ASSERT_TRUE(wait_until([&] {
        return a.on([](Overlays& o) { return o.at(0).router().stats().invalid_messages; }) == 2;
    }));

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
    rogue->stop(rt);
    a.harness->stop();
    b.harness->stop();
}

// A member floods valid messages, then forges: the flood is routed in polls of bounded
// signature work and arrives whole; the forgeries close its stream after the limit, a new
// stream is refused during its penalty, and an honest peer is heard throughout.
TEST(Behaviour, AFloodIsRoutedInBoundedPollsAndAForgerLosesItsStream) {
    Runtime rt(4);
    auto a = make_overlay_node(rt, kCluster, {kDefault});
    auto b = make_overlay_node(rt, kCluster, {kDefault});
    a.on([](Overlays& o) { return o.at(0).subscribe("t").value(); });
    b.on([](Overlays& o) { return o.at(0).subscribe("t").value(); });
    dial(b, a);

    std::string error;
    auto rogue = Rogue::connect(rt, a.addr, error);
    ASSERT_TRUE(rogue) << error;
    auto open = [&] { return rogue->open(rt); };
    // Whether `s` is closed by the node: a read ends (error or end of stream).
    auto ended = [&](transport::ByteStream& s) {
        auto r = rt.run([&s]() -> asio::awaitable<Result<std::size_t>> {
            std::array<std::uint8_t, 16> buf{};
            co_return co_await s.read_some(buf);
        }());
        return !r || *r == 0;
    };

    auto s1 = open();
    ASSERT_TRUE(s1) << s1.error().message;
    ASSERT_TRUE(write_rpc(rt, **s1, subscribing_to("t")));
    // Three RPCs of valid messages, each more than its reader and then a poll may check.
    constexpr std::size_t kPerRpc = kMaxReaderChecksPerRpc + kMaxVerificationsPerPoll + 100;
    std::uint64_t seqno = 0;
    for (int i = 0; i < 3; ++i) {
        Rpc flood;
        for (std::size_t m = 0; m < kPerRpc; ++m)
            flood.publish.push_back(sign_message(rogue->key, rogue->id, "t", Bytes{1, 2}, ++seqno));
        ASSERT_TRUE(write_rpc(rt, **s1, flood));
    }
    ASSERT_TRUE(wait_until([&] { return a.received(0) == 3 * kPerRpc; }));
    EXPECT_EQ(a.on([](Overlays& o) { return o.at(0).busiest_poll(); }), kMaxVerificationsPerPoll);

    // Now a thousand forgeries in one RPC: the stream is closed after the limit, and no
    // more of them are checked.
    Rpc forged;
    for (std::size_t m = 0; m < 1000; ++m) {
        Message msg = sign_message(rogue->key, rogue->id, "t", Bytes{1}, ++seqno);
        msg.data = Bytes{2};
        forged.publish.push_back(std::move(msg));
    }
    ASSERT_TRUE(write_rpc(rt, **s1, forged));
    EXPECT_TRUE(ended(**s1));
    EXPECT_EQ(a.on([](Overlays& o) { return o.at(0).router().stats().invalid_messages; }),
              kMaxInvalidMessagesPerWindow);
    auto s2 = open();
    if (s2) {
        EXPECT_TRUE(ended(**s2));  // refused during the penalty (or at negotiation)
    }

    b.on([](Overlays& o) { return o.at(0).publish("t", Bytes{9}).has_value(); });
    ASSERT_TRUE(wait_until([&] { return a.received(0) == 3 * kPerRpc + 1; }));
    // Each message was checked once: by its reader (the first kMaxReaderChecksPerRpc of
    // each flood RPC, the first forgery and b's message) or by the router (the rest).
    const auto stats = a.on([](Overlays& o) { return o.at(0).router().stats(); });
    EXPECT_EQ(stats.checked_on_read, 3 * kMaxReaderChecksPerRpc + 1);
    EXPECT_EQ(stats.verifications,
              3 * (kPerRpc - kMaxReaderChecksPerRpc) + kMaxInvalidMessagesPerWindow);
    rogue->stop(rt);
    a.harness->stop();
    b.harness->stop();
}

namespace {

// What a bare peer heard on the node's streams, per stream.
struct Heard {
    std::mutex mutex;
    std::map<std::size_t, std::set<std::string>> subscriptions;
    std::map<std::size_t, std::vector<Bytes>> messages;

    bool has_message(const Bytes& data) {
        std::lock_guard lock(mutex);
        for (const auto& [_, list] : messages)
            if (std::find(list.begin(), list.end(), data) != list.end()) return true;
        return false;
    }
};

// Resets the node's first gossip stream as soon as it is negotiated; reads the others.
asio::awaitable<void> reset_first_stream(std::shared_ptr<Heard> heard, std::size_t index,
                                         transport::ByteStreamPtr stream) {
    auto n = co_await transport::negotiate_inbound_stream(std::move(stream), kGossipIds);
    if (!n) co_return;
    if (index == 0) {
        n->stream->close();
        co_return;
    }
    // A named local: GCC 12 destroys a lambda temporary inside co_await twice.
    const std::function<void(Rpc)> record = [heard, index](Rpc rpc) {
        std::lock_guard lock(heard->mutex);
        for (const auto& sub : rpc.subscriptions)
            if (sub.subscribe.value_or(false) && sub.topic_id)
                heard->subscriptions[index].insert(*sub.topic_id);
        for (const auto& m : rpc.publish)
            if (m.data) heard->messages[index].push_back(*m.data);
    };
    co_await read_rpcs(*n->stream, record);
}

// Refuses every stream: it speaks none of the node's gossip ids.
asio::awaitable<void> refuse_gossip(std::size_t, transport::ByteStreamPtr stream) {
    auto n = co_await transport::negotiate_inbound_stream(std::move(stream), kOtherIds);
    EXPECT_FALSE(n);
}

// The node's first gossip stream, kept open by the peer until the test ends it.
struct Held {
    std::mutex mutex;
    std::shared_ptr<transport::ByteStream> stream;

    std::shared_ptr<transport::ByteStream> get() {
        std::lock_guard lock(mutex);
        return stream;
    }
};

// Keeps the node's first gossip stream (reading it until it ends); resets every later one
// right after negotiating it.
asio::awaitable<void> hold_first_stream(std::shared_ptr<Held> held, std::size_t index,
                                        transport::ByteStreamPtr stream) {
    auto n = co_await transport::negotiate_inbound_stream(std::move(stream), kGossipIds);
    if (!n) co_return;
    if (index > 0) {
        n->stream->close();
        co_return;
    }
    std::shared_ptr<transport::ByteStream> shared = std::move(n->stream);
    {
        std::lock_guard lock(held->mutex);
        held->stream = shared;
    }
    const std::function<void(Rpc)> ignore = [](Rpc) {};
    co_await read_rpcs(*shared, ignore);
}

}  // namespace

// The peer resets our outbound stream once: a new one is opened, carries our
// subscriptions again, and the next publish reaches the peer on it.
TEST(Behaviour, APeerThatResetsOurStreamOnceStillReceivesTheNextPublish) {
    Runtime rt(4);
    auto a = make_overlay_node(rt, kCluster, {kDefault});
    a.on([](Overlays& o) { return o.at(0).subscribe("t").value(); });
    auto heard = std::make_shared<Heard>();
    auto peer = BarePeer::connect(rt, a, [heard](std::size_t index, transport::ByteStreamPtr s) {
        return reset_first_stream(heard, index, std::move(s));
    });
    ASSERT_TRUE(peer);
    // The peer subscribes to "t" on a stream of its own.
    auto mine = peer->open_gossip(rt);
    ASSERT_TRUE(mine) << mine.error().message;
    ASSERT_TRUE(write_rpc(rt, **mine, subscribing_to("t")));
    ASSERT_TRUE(wait_until([&] {
        return peer->streams() >= 2 && a.on([&](Overlays& o) {
            return o.at(0).router().topic_peers("t").contains(peer->id());
        });
    }));

    a.on([](Overlays& o) { return o.at(0).publish("t", Bytes{4, 2}).has_value(); });
    ASSERT_TRUE(wait_until([&] { return heard->has_message(Bytes{4, 2}); }));
    {
        std::lock_guard lock(heard->mutex);
        EXPECT_TRUE(heard->subscriptions[1].contains("t"));
        EXPECT_EQ(heard->messages[1], std::vector<Bytes>{Bytes({4, 2})});
    }
    // One stream replaced the one reset, and it stays.
    std::this_thread::sleep_for(3 * kOutboundStreamRetryDelay);
    EXPECT_EQ(peer->streams(), 2u);
    EXPECT_TRUE(peer->connected());
    a.harness->stop();
}

// The peer speaks none of our gossip ids: after kOutboundStreamAttempts refusals the
// connection carries no outbound stream of the overlay, no further attempt follows, and
// with nothing else keeping it the node closes it once idle.
TEST(Behaviour, APeerThatRefusesGossipIsGivenUpOnAfterFiveAttempts) {
    Runtime rt(4);
    swarm::SwarmConfig quick;
    quick.idle_connection_timeout = 300ms;
    auto a = make_overlay_node(rt, kCluster, {kDefault}, crypto::Ed25519Keypair::generate(), quick);
    auto peer = BarePeer::connect(rt, a, refuse_gossip);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(wait_until([&] { return peer->streams() >= kOutboundStreamAttempts; }));
    // While it was trying, the connection was kept: it closes only after the last attempt.
    ASSERT_TRUE(wait_until([&] { return !peer->connected(); }));
    EXPECT_EQ(peer->streams(), kOutboundStreamAttempts);
    a.harness->stop();
}

namespace {

// Every gossip stream the node opens, negotiated and then held without ever being read.
struct Unread {
    std::mutex mutex;
    std::vector<std::shared_ptr<transport::ByteStream>> streams;
};

asio::awaitable<void> never_read(std::shared_ptr<Unread> held, std::size_t,
                                 transport::ByteStreamPtr stream) {
    auto n = co_await transport::negotiate_inbound_stream(std::move(stream), kGossipIds);
    if (!n) co_return;
    std::lock_guard lock(held->mutex);
    held->streams.push_back(std::move(n->stream));
}

}  // namespace

// A subscriber that never reads: once our write to it has made no progress for
// kWriteStallTimeout, the stream is closed and the writer tries a new one.
TEST(Behaviour, AWriteThatMakesNoProgressClosesTheStream) {
    Runtime rt(4);
    auto a = make_overlay_node(rt, kCluster, {kDefault});
    a.on([](Overlays& o) { return o.at(0).subscribe("t").value(); });
    auto held = std::make_shared<Unread>();
    auto peer = BarePeer::connect(rt, a, [held](std::size_t i, transport::ByteStreamPtr s) {
        return never_read(held, i, std::move(s));
    });
    ASSERT_TRUE(peer);
    auto own = peer->open_gossip(rt);
    ASSERT_TRUE(own) << own.error().message;
    ASSERT_TRUE(write_rpc(rt, **own, subscribing_to("t")));
    ASSERT_TRUE(wait_until([&] {
        return a.on([](Overlays& o) { return o.at(0).router().topic_peers("t").size(); }) == 1;
    }));
    ASSERT_EQ(peer->streams(), 1u);

    // More than a stream window's worth: the writer blocks on the first of them.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(a.on(
            [](Overlays& o) { return o.at(0).publish("t", Bytes(1024 * 1024, 1)).has_value(); }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return peer->streams() == 2; }, kWriteStallTimeout + 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kWriteStallTimeout - 1s);
    EXPECT_TRUE(peer->connected());
    a.harness->stop();
}

// Both of the peer's gossip streams end (closed, or reset): the connection is kept alive
// by neither any longer. Our outbound stream, which had worked, is tried again
// kOutboundStreamAttempts times (the peer resets each at once), and then the node closes
// the idle connection.
TEST(Behaviour, AConnectionWhosePeerEndedItsGossipStreamsIsNoLongerKeptAlive) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "the peer resets its streams" : "the peer closes its streams");
        Runtime rt(4);
        swarm::SwarmConfig quick;
        quick.idle_connection_timeout = 300ms;
        auto a =
            make_overlay_node(rt, kCluster, {kDefault}, crypto::Ed25519Keypair::generate(), quick);
        auto held = std::make_shared<Held>();
        auto peer = BarePeer::connect(rt, a, [held](std::size_t index, transport::ByteStreamPtr s) {
            return hold_first_stream(held, index, std::move(s));
        });
        ASSERT_TRUE(peer);
        auto mine = peer->open_gossip(rt);
        ASSERT_TRUE(mine) << mine.error().message;
        ASSERT_TRUE(wait_until([&] { return held->get() != nullptr; }));
        // Both streams open: kept well past the idle timeout (and past the time after which
        // a stream counts as having worked).
        std::this_thread::sleep_for(std::max<swarm::Clock::duration>(
            5 * quick.idle_connection_timeout, kOutboundStreamSettled + 200ms));
        ASSERT_TRUE(peer->connected());
        EXPECT_EQ(peer->streams(), 1u);

        auto theirs = held->get();
        for (transport::ByteStream* s : {mine->get(), theirs.get()}) {
            if (reset) {
                s->close();
            } else {
                EXPECT_TRUE(rt.run([s]() -> asio::awaitable<bool> {
                    co_return (co_await s->shutdown_write()).has_value();
                }()));
            }
        }
        ASSERT_TRUE(wait_until([&] { return !peer->connected(); }));
        EXPECT_EQ(peer->streams(), 1 + kOutboundStreamAttempts);
        a.harness->stop();
    }
}
