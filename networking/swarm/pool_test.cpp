// The pool's bookkeeping on its own: no sockets, no executor, a clock the test moves.
// Dial slots and the queue behind them, addresses that stalled giving way, connection
// caps, connections to ourselves, and the refusal summary.
#include "networking/swarm/pool.h"

#include "networking/crypto/ed25519.h"

#include <gtest/gtest.h>

using namespace networking;
using namespace networking::swarm;
using namespace std::chrono_literals;

namespace {

crypto::PeerId new_peer() {
    return crypto::PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
}

multiaddr::Multiaddr addr(const std::string& ip, int port = 4001) {
    return *multiaddr::Multiaddr::parse("/ip4/" + ip + "/tcp/" + std::to_string(port));
}

ConnectionRef connection(const std::string& id, const crypto::PeerId& peer, const std::string& ip,
                         bool outbound = true) {
    return std::make_shared<const transport::Connection>(
        transport::Connection{id, peer, addr(ip), outbound, nullptr});
}

Limits small_limits() {
    Limits l;
    l.dials_in_flight = 2;
    l.dials_per_ip = 1;
    l.queued_dials = 3;
    l.established_per_peer = 2;
    l.established_total = 3;
    return l;
}

struct PoolTest : ::testing::Test {
    crypto::PeerId local = new_peer();
    ConnectionPool pool{local, small_limits(), 10s};
    Clock::time_point now = Clock::now();

    std::uint64_t dial(const std::string& ip, std::optional<crypto::PeerId> peer = std::nullopt,
                       PeerCondition condition = PeerCondition::always) {
        auto id = pool.request_dial(DialOpts{peer, {}, condition}, {addr(ip)}, now);
        EXPECT_TRUE(id) << (id ? "" : id.error().text);
        return id ? *id : 0;
    }
    std::vector<std::uint64_t> started() {
        std::vector<std::uint64_t> ids;
        for (const auto& d : pool.dials_to_start(now)) ids.push_back(d.id);
        return ids;
    }
    void fail_dial(std::uint64_t id, bool timed_out) {
        pool.apply(input::DialFailed{id, std::nullopt, "failed", timed_out}, now);
    }
};

using Ids = std::vector<std::uint64_t>;

TEST_F(PoolTest, DialsWaitForASlotGloballyAndPerAddress) {
    const auto a1 = dial("10.0.0.1"), a2 = dial("10.0.0.1"), b = dial("10.0.0.2");
    // Two slots; one per address: the second dial to .1 waits although a slot is free.
    EXPECT_EQ(started(), (Ids{a1, b}));
    EXPECT_EQ(pool.dials_in_flight(), 2u);
    EXPECT_EQ(pool.dials_waiting(), 1u);
    // The queue holds three: a fourth waiting dial is refused at once.
    const auto c = dial("10.0.0.3");
    dial("10.0.0.4");
    EXPECT_EQ(started(), Ids{});
    auto refused = pool.request_dial(DialOpts{}, {addr("10.0.0.5")}, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, Refused::dial_queue_full);
    // A slot frees: the oldest waiting dial that fits goes.
    fail_dial(a1, false);
    EXPECT_EQ(started(), (Ids{a2}));
    fail_dial(b, false);
    EXPECT_EQ(started(), (Ids{c}));
}

TEST_F(PoolTest, AnAddressThatStalledWaitsBehindFreshOnesAndGivesWayWhenTheQueueIsFull) {
    const auto first = dial("10.0.0.9");
    ASSERT_EQ(started(), (Ids{first}));
    fail_dial(first, /*timed_out=*/true);
    const auto busy1 = dial("10.0.0.1"), busy2 = dial("10.0.0.2");
    ASSERT_EQ(started(), (Ids{busy1, busy2}));
    // Both slots taken; a redial of the stalled address queues behind a fresh one even
    // though it asked first.
    const auto stalled = dial("10.0.0.9");
    const auto fresh = dial("10.0.0.3");
    fail_dial(busy1, false);
    EXPECT_EQ(started(), (Ids{fresh}));
    // Full queue of stalled ones: a fresh dial takes the newest one's place, which is
    // reported as failed; another stalled one is refused.
    const auto s2 = dial("10.0.0.9", std::nullopt), s3 = dial("10.0.0.9");
    (void)s2;
    ASSERT_EQ(pool.dials_waiting(), 3u);
    const auto fresh2 = dial("10.0.0.4");
    auto dropped = pool.take_dropped_dial();
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->dial, s3);
    EXPECT_FALSE(pool.take_dropped_dial());
    auto refused = pool.request_dial(DialOpts{}, {addr("10.0.0.9")}, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, Refused::dial_queue_full);
    // Memory of the stall fades: after it, the address competes as a fresh one.
    fail_dial(busy2, false);
    EXPECT_EQ(started(), (Ids{fresh2}));
    now += kStalledAddressMemory + 1s;
    const auto later = dial("10.0.0.9");
    fail_dial(fresh, false);
    fail_dial(fresh2, false);
    // The new dial goes first; the ones queued as stalled follow, one at a time to that
    // address.
    EXPECT_EQ(started(), (Ids{later}));
    fail_dial(later, false);
    EXPECT_EQ(started(), (Ids{stalled}));
}

TEST_F(PoolTest, AWaitingDialCountsAsDiallingAndIsDroppedWhenItsPeerConnects) {
    const auto busy1 = dial("10.0.0.1"), busy2 = dial("10.0.0.2");
    ASSERT_EQ(started(), (Ids{busy1, busy2}));
    const auto peer = new_peer();
    const auto waiting = dial("10.0.0.3", peer, PeerCondition::disconnected_and_not_dialing);
    EXPECT_TRUE(pool.is_dialing(peer));
    auto again = pool.request_dial(DialOpts{peer, {}, PeerCondition::disconnected_and_not_dialing},
                                   {addr("10.0.0.3")}, now);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().reason, Refused::dial_condition);
    // The peer dials us meanwhile.
    auto applied = pool.apply(
        input::Established{connection("c1", peer, "10.0.0.3", false), std::nullopt}, now);
    EXPECT_TRUE(applied.event && std::holds_alternative<ConnectionEstablished>(*applied.event));
    fail_dial(busy1, false);
    EXPECT_EQ(started(), Ids{});
    auto dropped = pool.take_dropped_dial();
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->dial, waiting);
    EXPECT_FALSE(pool.is_dialing(peer));
}

TEST_F(PoolTest, ABareDialToAPeersAddressCountsAsDiallingThatPeer) {
    // A bootstrap entry (no peer named) is being dialled when discovery names the node
    // behind it: dialling it again would make a second connection to the same peer.
    const auto bare = dial("10.0.0.5");
    ASSERT_EQ(started(), Ids{bare});
    const auto peer = new_peer();
    const auto with_id = [&](const std::string& ip) {
        auto a = addr(ip);
        a.push_p2p(peer);
        return a;
    };
    struct Case {
        const char* what;
        std::string ip;
        PeerCondition condition;
        bool allowed;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"same address, not while dialling", "10.0.0.5",
              PeerCondition::disconnected_and_not_dialing, false},
             {"same address, not_dialing", "10.0.0.5", PeerCondition::not_dialing, false},
             {"same address, only while disconnected", "10.0.0.5", PeerCondition::disconnected,
              true},
             {"another address of the peer", "10.0.0.6",
              PeerCondition::disconnected_and_not_dialing, true},
         }) {
        auto id = pool.request_dial(DialOpts{peer, {}, c.condition}, {with_id(c.ip)}, now);
        EXPECT_EQ(static_cast<bool>(id), c.allowed) << c.what;
        if (!c.allowed && !id) {
            EXPECT_EQ(id.error().reason, Refused::dial_condition) << c.what;
        }
        if (id) pool.apply(input::DialFailed{*id, peer, "failed", false}, now);
    }
    // Once the bare dial has failed, nothing stands in the way.
    fail_dial(bare, false);
    EXPECT_TRUE(pool.request_dial(DialOpts{peer, {}, PeerCondition::disconnected_and_not_dialing},
                                  {with_id("10.0.0.5")}, now));
}

TEST_F(PoolTest, ConnectionsBeyondTheCapsAndToOurselvesAreClosedUnannounced) {
    const auto p = new_peer(), q = new_peer();
    struct Case {
        const char* what;
        std::string id;
        crypto::PeerId peer;
        bool from_dial;
        bool accepted;
        Refused reason;
    };
    const Case cases[] = {
        {"first to p", "c1", p, false, true, {}},
        {"second to p (the other direction)", "c2", p, true, true, {}},
        {"third to p", "c3", p, true, false, Refused::established_per_peer},
        {"ourselves, dialled", "c4", local, true, false, Refused::local_peer},
        {"ourselves, accepted", "c5", local, false, false, Refused::local_peer},
        {"first to q", "c6", q, false, true, {}},
        {"over the total", "c7", new_peer(), false, false, Refused::established_total},
    };
    for (const auto& c : cases) {
        std::optional<std::uint64_t> id;
        if (c.from_dial) {
            id = dial("10.0.0.1");
            started();
        }
        auto applied = pool.apply(
            input::Established{connection(c.id, c.peer, "10.0.0.1", c.from_dial), id}, now);
        if (c.accepted) {
            EXPECT_FALSE(applied.close) << c.what;
            EXPECT_TRUE(applied.event &&
                        std::holds_alternative<ConnectionEstablished>(*applied.event))
                << c.what;
            continue;
        }
        EXPECT_TRUE(applied.close) << c.what;
        if (c.from_dial) {
            ASSERT_TRUE(applied.event && std::holds_alternative<DialFailure>(*applied.event))
                << c.what;
            EXPECT_EQ(std::get<DialFailure>(*applied.event).dial, id) << c.what;
        } else {
            EXPECT_FALSE(applied.event) << c.what;
        }
    }
    EXPECT_EQ(pool.connection_count(), 3u);
    EXPECT_FALSE(pool.is_connected(local));
    EXPECT_EQ(pool.dials_in_flight(), 0u);
    // A dial to our own PeerId never starts.
    auto self =
        pool.request_dial(DialOpts{local, {}, PeerCondition::always}, {addr("10.0.0.1")}, now);
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().reason, Refused::local_peer);
}

TEST_F(PoolTest, RefusalsAreSummedUpAtMostOnceAMinute) {
    EXPECT_FALSE(pool.refusal_summary(now));  // starts the first period
    pool.request_dial(DialOpts{local, {}, PeerCondition::always}, {addr("10.0.0.1")}, now);
    pool.request_dial(DialOpts{}, {}, now);
    now += 30s;
    EXPECT_FALSE(pool.refusal_summary(now));
    now += 31s;
    auto summary = pool.refusal_summary(now);
    ASSERT_TRUE(summary);
    EXPECT_NE(summary->find("this node itself: 1"), std::string::npos) << *summary;
    EXPECT_NE(summary->find("no addresses: 1"), std::string::npos) << *summary;
    now += 61s;
    EXPECT_FALSE(pool.refusal_summary(now));  // nothing refused since
}

TEST(Limits, TheConnectionCapFollowsTheDescriptorLimit) {
    EXPECT_EQ(limits_for_descriptors(1024).established_total,
              1024 - kReservedDescriptors - transport::kMaxPendingUpgrades - kMaxDialsInFlight);
    EXPECT_EQ(limits_for_descriptors(256).established_total, kMinEstablished);
    EXPECT_EQ(limits_for_descriptors(1u << 20).established_total, kMaxEstablishedCeiling);
}

}  // namespace
