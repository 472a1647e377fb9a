// The router among hostile neighbours: a cluster member that stops reading, one that
// floods forged messages on a topic we do not carry, one that forges on ours. Whatever
// they do, the bytes we queue stay under the overlay's cap, the seen cache holds only
// what we verified on our topics, the forger is cut off after a few messages, and no
// poll runs more signature checks than its budget while honest traffic all arrives.
#include "networking/gossipsub/signing.h"
#include "networking/testing/gossip_router_network.h"

using namespace networking;
using namespace networking::gossipsub;
using namespace networking::testing;

namespace {

constexpr std::size_t kHonestPeers = 6;

// Our router with honest neighbours (they read everything) and hostile ones (they
// subscribe to our topic after the mesh has filled, so they get gossip, not forwards).
struct Neighbourhood {
    Router r{key_from(1), test_config(), 1, 1};
    Instant now = kStart;
    std::vector<crypto::PeerId> honest, hostile;
    crypto::Ed25519Keypair author = key_from(2);  // writes what the honest relay
    crypto::PeerId author_id = id_of(author);
    std::uint64_t seqno = 0;
    std::size_t delivered = 0;
    std::size_t max_checks_per_poll = 0;

    explicit Neighbourhood(std::size_t hostile_peers) {
        EXPECT_TRUE(r.subscribe("t", now));
        for (std::size_t i = 0; i < kHonestPeers; ++i)
            honest.push_back(join(static_cast<std::uint32_t>(10 + i)));
        for (std::size_t i = 0; i < hostile_peers; ++i)
            hostile.push_back(join(static_cast<std::uint32_t>(100 + i)));
        drain_honest();
    }

    crypto::PeerId join(std::uint32_t seed) {
        auto p = id_of(key_from(seed));
        r.add_peer(p, false, now);
        r.set_peer_protocol(p, ProtocolVersion::v1_2);
        r.handle_rpc(p, subscribe_rpc("t"), now);
        return p;
    }

    // Routes `rpc` as the shell does: one budgeted poll after another until it is done.
    void route(const crypto::PeerId& from, Rpc rpc) {
        InboundRpc in{std::move(rpc)};
        for (bool done = false; !done;) {
            r.set_verification_budget(kMaxVerificationsPerPoll);
            const std::size_t before = r.stats().verifications;
            done = r.route_rpc(from, in, now);
            max_checks_per_poll = std::max(max_checks_per_poll, r.stats().verifications - before);
        }
        while (r.poll_event()) ++delivered;
    }

    Message honest_message(std::string topic = "t") {
        return sign_message(author, author_id, std::move(topic), Bytes(64, 1), ++seqno);
    }
    Rpc honest_burst(std::size_t n) {
        Rpc rpc;
        for (std::size_t i = 0; i < n; ++i) rpc.publish.push_back(honest_message());
        return rpc;
    }

    // What the honest peers were sent: the number of frames of at least `min_size` bytes.
    std::size_t drain_honest(std::size_t min_size = SIZE_MAX) {
        std::size_t big = 0;
        for (const auto& p : honest)
            while (Frame f = r.next_frame(p, now)) big += f->size() >= min_size ? 1 : 0;
        return big;
    }

    void beat() {
        now += 1s;
        r.heartbeat(now);
        drain_honest();
    }
};

// Messages signed by `key` but altered afterwards, so every signature check fails.
Rpc forged(const crypto::Ed25519Keypair& key, const std::string& topic, std::size_t n) {
    Rpc rpc;
    for (std::size_t i = 0; i < n; ++i) {
        Message m = sign_message(key, id_of(key), topic, Bytes{1}, i + 1);
        m.data = Bytes{2};
        rpc.publish.push_back(std::move(m));
    }
    return rpc;
}

enum class Attack { never_reads, forges_on_a_foreign_topic, forges_on_our_topic };

struct Case {
    const char* name;
    Attack attack;
    std::size_t hostile_peers;
};

}  // namespace

TEST(RouterUnderAttack, BoundsHoldAndHonestTrafficArrives) {
    const Case cases[] = {
        {"peers that never read while we publish and gossip", Attack::never_reads, 10},
        {"forged messages on a topic we do not carry", Attack::forges_on_a_foreign_topic, 1},
        {"forged messages on our topic", Attack::forges_on_our_topic, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Neighbourhood n(c.hostile_peers);
        const crypto::PeerId& x = n.hostile.front();
        auto x_key = key_from(100);
        std::size_t expected_deliveries = 0;

        switch (c.attack) {
            case Attack::never_reads: {
                // 2 MiB publishes to ten peers that never read would queue 64 MiB each
                // (their own cap), 640 MiB in all: the overlay's cap holds instead, by
                // dropping the oldest frames of the largest queues, and the honest peers
                // still get every publish.
                constexpr std::size_t kPublishes = 20, kSize = 2 * 1024 * 1024;
                std::size_t honest_got = 0, peak = 0;
                for (std::size_t i = 0; i < kPublishes; ++i) {
                    ASSERT_TRUE(
                        n.r.publish("t", Bytes(kSize, static_cast<std::uint8_t>(i)), n.now));
                    EXPECT_LE(n.r.queued_bytes(), kMaxQueuedBytesPerOverlay);
                    peak = std::max(peak, n.r.queued_bytes());
                    honest_got += n.drain_honest(kSize);
                }
                EXPECT_GT(peak, kMaxQueuedBytesPerOverlay - 2 * kSize);  // the cap was reached
                EXPECT_GT(n.r.stats().evicted_frames, 0u);
                EXPECT_EQ(honest_got, kPublishes * kHonestPeers);
                // Honest traffic keeps the cache full, so every heartbeat gossips to
                // some of the silent peers; what a heartbeat offered is gone by the next.
                for (int beat = 0; beat < 12; ++beat) {
                    n.route(n.honest.front(), n.honest_burst(20));
                    expected_deliveries += 20;
                    n.beat();
                    EXPECT_LE(n.r.queued_bytes(), kMaxQueuedBytesPerOverlay);
                }
                // The publishes expired after 5 s, each IHAVE at the next heartbeat: what
                // is left is at most our subscription (control, kept unless evicted) and
                // the last heartbeat's IHAVE.
                EXPECT_LT(n.r.queued_bytes(), 1024u * 1024u);
                std::size_t ihaves = 0;
                for (const auto& p : n.hostile) {
                    auto left = drain(n.r, p, n.now);
                    EXPECT_LE(left.size(), 2u);
                    const auto offered =
                        count_control(left, [](const ControlMessage& m) { return m.ihave; });
                    EXPECT_LE(offered, 1u);
                    ihaves += offered;
                }
                EXPECT_GT(ihaves, 0u);
                break;
            }
            case Attack::forges_on_a_foreign_topic: {
                // Foreign topics cost no signature check and no seen-cache entry, even
                // for a validly signed message, and do not count against the sender.
                const std::size_t seen = n.r.seen_size();
                Rpc rpc = forged(x_key, "not-ours", 1000);
                rpc.publish.push_back(sign_message(x_key, x, "not-ours", Bytes{3}, 5000));
                n.route(x, std::move(rpc));
                EXPECT_EQ(n.r.stats().verifications, 0u);
                EXPECT_EQ(n.r.stats().foreign_messages, 1001u);
                EXPECT_EQ(n.r.seen_size(), seen);
                EXPECT_TRUE(n.r.take_peers_to_cut().empty());
                EXPECT_FALSE(n.r.penalised(x, n.now));
                break;
            }
            case Attack::forges_on_our_topic: {
                // A thousand forgeries in one RPC: the limit-th closes the stream and
                // the rest of the RPC is never checked.
                n.route(x, forged(x_key, "t", 1000));
                EXPECT_EQ(n.r.stats().verifications, kMaxInvalidMessagesPerWindow);
                EXPECT_EQ(n.r.stats().invalid_messages, kMaxInvalidMessagesPerWindow);
                EXPECT_EQ(n.r.take_peers_to_cut(), std::vector{x});
                EXPECT_TRUE(n.r.take_peers_to_cut().empty());
                // During the penalty even a valid message from it goes unread...
                const std::size_t before = n.delivered;
                n.route(x, publish_rpc(sign_message(x_key, x, "t", Bytes{4}, 7000)));
                EXPECT_EQ(n.delivered, before);
                EXPECT_EQ(n.r.stats().refused_rpcs, 1u);
                // ...and afterwards it is heard again.
                n.now += kInvalidMessagePenalty;
                n.route(x, publish_rpc(sign_message(x_key, x, "t", Bytes{4}, 7001)));
                EXPECT_EQ(n.delivered, before + 1);
                expected_deliveries += 1;
                break;
            }
        }

        // Alongside any attack, a burst of honest messages larger than a poll's budget is
        // routed over several polls, none over its budget, and nothing of it is lost.
        const std::size_t seen = n.r.seen_size();
        n.route(n.honest.front(), n.honest_burst(3 * kMaxVerificationsPerPoll + 5));
        expected_deliveries += 3 * kMaxVerificationsPerPoll + 5;
        EXPECT_EQ(n.max_checks_per_poll, kMaxVerificationsPerPoll);
        EXPECT_EQ(n.delivered, expected_deliveries);
        EXPECT_EQ(n.r.seen_size(), seen + 3 * kMaxVerificationsPerPoll + 5);
    }
}

// Invalid messages are counted per window: spread thinly enough they never add up to the
// limit; bunched, they do, whichever RPCs carry them.
TEST(RouterUnderAttack, InvalidMessageLimitCountsWithinItsWindow) {
    Neighbourhood n(1);
    const auto& x = n.hostile.front();
    auto x_key = key_from(100);
    for (int round = 0; round < 3; ++round) {
        n.route(x, forged(x_key, "t", kMaxInvalidMessagesPerWindow - 1));
        n.now += kInvalidMessageWindow;
    }
    EXPECT_TRUE(n.r.take_peers_to_cut().empty());
    EXPECT_EQ(n.r.stats().invalid_messages, 3 * (kMaxInvalidMessagesPerWindow - 1));
    for (std::size_t i = 0; i < kMaxInvalidMessagesPerWindow; ++i)
        n.route(x, forged(x_key, "t", 1));
    EXPECT_EQ(n.r.take_peers_to_cut(), std::vector{x});
    EXPECT_TRUE(n.r.penalised(x, n.now + kInvalidMessagePenalty - 1s));
    // Its penalty is its own: an honest neighbour is still heard meanwhile.
    n.route(n.honest.front(), publish_rpc(n.honest_message()));
    EXPECT_EQ(n.delivered, 1u);
}

// A flood of messages on our topic among a thousand topic peers: the message cache stays
// under its byte cap, and one heartbeat's IHAVEs under their budget, whatever the number
// of peers and cached ids.
TEST(RouterUnderAttack, MessageCacheAndGossipStayWithinTheirBudgets) {
    Router r(key_from(1), test_config(), 1, 1);
    Instant now = kStart;
    ASSERT_TRUE(r.subscribe("t", now));
    std::vector<crypto::PeerId> peers;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        peers.push_back(id_of(key_from(1000 + i)));
        r.add_peer(peers.back(), false, now);
        r.handle_rpc(peers.back(), subscribe_rpc("t"), now);
    }
    for (const auto& p : peers) drain(r, p, now);
    auto author = key_from(2);
    // 160 messages of 512 KiB: 80 MiB, past the cache's 64 MiB; then small ones, whose
    // ids fill the IHAVEs.
    std::uint64_t seqno = 0;
    for (int i = 0; i < 160; ++i) {
        r.handle_rpc(
            peers[0],
            publish_rpc(sign_message(author, id_of(author), "t", Bytes(512 * 1024, 1), ++seqno)),
            now);
        EXPECT_LE(r.message_cache().bytes(), kMaxMessageCacheBytes);
        while (r.poll_event()) {
        }
    }
    EXPECT_LT(r.message_cache().size(), 160u);
    EXPECT_GT(r.message_cache().bytes(), kMaxMessageCacheBytes - 1024 * 1024);
    for (const auto& p : peers)
        while (r.next_frame(p, now + 1h)) {
        }  // forwards, expired on the way out
    Rpc many;
    for (int i = 0; i < 4000; ++i)
        many.publish.push_back(sign_message(author, id_of(author), "t", Bytes{1}, ++seqno));
    r.handle_rpc(peers[0], std::move(many), now);
    while (r.poll_event()) {
    }
    for (const auto& p : peers) drain(r, p, now + 1h);

    now += 1s;
    r.heartbeat(now);
    std::size_t offered = 0, ihaves = 0;
    for (const auto& p : peers)
        for (const auto& rpc : drain(r, p, now))
            if (rpc.control)
                for (const auto& ihave : rpc.control->ihave) {
                    ++ihaves;
                    for (const auto& id : ihave.message_ids) offered += id.size();
                }
    // Without the budget: 250 peers (a quarter of them) x 4,000+ ids of ~60 bytes.
    EXPECT_LE(offered, kMaxGossipIdBytesPerHeartbeat);
    EXPECT_GT(offered, kMaxGossipIdBytesPerHeartbeat / 2);
    EXPECT_GT(ihaves, 1u);
}
