// The bounded discovered table, and the engine under a hostile LAN: floods of fake
// identities and malformed datagrams neither grow memory past the caps nor keep a
// real peer from being discovered.

#include "networking/discovery/mdns/engine.h"
#include "networking/discovery/mdns/packets.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace networking::discovery::mdns {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using multiaddr::Multiaddr;
using namespace std::chrono_literals;

crypto::PeerId fake(std::uint32_t n) {
    crypto::Ed25519PublicKey key{};
    for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
    key[31] = 0xfa;
    return crypto::PeerId::from_public_key(key);
}
Multiaddr addr_of(const crypto::PeerId& id, address_v4 ip, int port) {
    return *Multiaddr::parse("/ip4/" + ip.to_string() + "/tcp/" + std::to_string(port) + "/p2p/" +
                             id.to_base58());
}

const TimePoint t0 = TimePoint{} + 1000h;

// Replays events to check they form a consistent story: no pair discovered twice
// without an expiry between, no expiry of an unknown pair. Returns live pairs.
struct Ledger {
    std::set<std::pair<std::string, std::string>> live;
    void apply(const std::vector<Event>& events) {
        for (const Event& ev : events) {
            if (auto* d = std::get_if<Discovered>(&ev)) {
                EXPECT_TRUE(live.emplace(d->peer.to_base58(), d->addr.to_string()).second)
                    << "discovered twice";
            } else if (auto* x = std::get_if<Expired>(&ev)) {
                EXPECT_EQ(live.erase({x->peer.to_base58(), x->addr.to_string()}), 1u)
                    << "unknown expiry";
            }
        }
    }
    bool has(const crypto::PeerId& id) const {
        for (auto& [p, a] : live)
            if (p == id.to_base58()) return true;
        return false;
    }
};

TEST(PeerTable, OneSenderFloodingStaysInItsShare) {
    PeerTable table;
    Ledger ledger;
    std::vector<Event> events;
    const auto flooder = make_address_v4("10.0.0.66");
    for (std::uint32_t i = 0; i < 1000; ++i)
        table.observe(fake(i), addr_of(fake(i), flooder, 1), flooder, t0 + 60s, t0, events);
    EXPECT_EQ(table.peer_count(), kMaxPeersPerSource);
    const auto real = fake(100000);
    const auto real_ip = make_address_v4("10.0.0.2");
    table.observe(real, addr_of(real, real_ip, 4001), real_ip, t0 + 60s, t0, events);
    ledger.apply(events);
    EXPECT_TRUE(table.contains(real, addr_of(real, real_ip, 4001)));
    EXPECT_TRUE(ledger.has(real));
    EXPECT_EQ(ledger.live.size(), table.address_count());
}

TEST(PeerTable, SpoofedSendersCannotPushOutKnownPeers) {
    PeerTable table;
    Ledger ledger;
    std::vector<Event> events;
    const auto known = fake(500000);
    const auto known_ip = make_address_v4("10.0.0.2");
    table.observe(known, addr_of(known, known_ip, 4001), known_ip, t0 + 2500s, t0, events);
    // Every fake from its own source address, as a sender forging IP headers could do.
    for (std::uint32_t i = 0; i < 5000; ++i) {
        const address_v4 ip(0x0b000000u + i);
        table.observe(fake(i), addr_of(fake(i), ip, 1), ip, t0 + 3600s, t0 + 1s, events);
        if (i == 2500) {
            // A real newcomer in the middle of the flood is still reported.
            const auto newcomer = fake(600000);
            const auto ip2 = make_address_v4("10.0.0.3");
            std::vector<Event> mine;
            table.observe(newcomer, addr_of(newcomer, ip2, 4001), ip2, t0 + 2500s, t0 + 1s, mine);
            EXPECT_TRUE(std::find(mine.begin(), mine.end(),
                                  Event{Discovered{newcomer, addr_of(newcomer, ip2, 4001)}}) !=
                        mine.end());
            events.insert(events.end(), mine.begin(), mine.end());
        }
    }
    ledger.apply(events);
    EXPECT_EQ(table.peer_count(), kMaxPeers);
    EXPECT_TRUE(table.contains(known, addr_of(known, known_ip, 4001)));
    EXPECT_EQ(ledger.live.size(), table.address_count());
}

TEST(PeerTable, OnePeersAddressesAreCapped) {
    PeerTable table;
    Ledger ledger;
    std::vector<Event> events;
    const auto p = fake(1);
    const auto ip = make_address_v4("10.0.0.2");
    // Later addresses expire later, so each one past the cap replaces the oldest.
    for (int port = 1; port <= 40; ++port)
        table.observe(p, addr_of(p, ip, port), ip, t0 + std::chrono::seconds(100 + port), t0,
                      events);
    ledger.apply(events);
    EXPECT_EQ(table.address_count(), kMaxAddressesPerPeer);
    EXPECT_TRUE(table.contains(p, addr_of(p, ip, 40)));
    EXPECT_FALSE(table.contains(p, addr_of(p, ip, 24)));
    EXPECT_EQ(ledger.live.size(), kMaxAddressesPerPeer);
}

// Datagrams a hostile sender might try, generated from a seed.
std::vector<std::vector<std::uint8_t>> bad_datagrams(std::size_t count) {
    std::mt19937 rng(42);
    const auto id = fake(77);
    const std::vector<Multiaddr> addrs = {*Multiaddr::parse("/ip4/1.2.3.4/tcp/1")};
    const auto good = build_responses(
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", &id, addrs, make_address_v4("1.2.3.4"), 60})[0];
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> d;
        switch (i % 5) {
            case 0:
                d.assign(good.begin(), good.begin() + rng() % good.size());
                break;  // truncated
            case 1: {   // bytes flipped
                d = good;
                for (int k = 0; k < 4; ++k) d[rng() % d.size()] = static_cast<std::uint8_t>(rng());
                break;
            }
            case 2:
                d = {0,  0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0,    0xC0,
                     12, 0, 12,   0, 1, 0, 0, 0, 9, 0, 2, 0xC0, 12};
                break;  // loop
            case 3:
                d.assign(kMaxDatagramSize, static_cast<std::uint8_t>(rng()));
                break;  // jumbo garbage
            default:
                d.resize(rng() % 600);
                for (auto& b : d) b = static_cast<std::uint8_t>(rng());
        }
        out.push_back(std::move(d));
    }
    return out;
}

TEST(Hostile, FloodOfFakesAndGarbageStillDiscoversTheRealPeer) {
    // The table's own policy under a flood: the engine's admission limits (tested on
    // their own) are opened wide so that the flood reaches it in full.
    const auto me = make_address_v4("10.0.0.1");
    AdmissionLimits wide;
    wide.quiet_burst = wide.shared_burst = wide.per_source_burst = 1'000'000;
    wide.quiet_interval = wide.shared_interval = wide.per_source_interval =
        std::chrono::nanoseconds(1);
    Engine e(fake(999999), {}, Config{}, 5, {}, wide);
    e.add_interface(boost::asio::ip::network_v4(me, 8), t0);
    (void)e.take_transmits();
    Ledger ledger;
    const auto bad = bad_datagrams(2000);
    TimePoint now = t0;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        now += 1ms;
        // Fakes from one flooding host and from forged senders, announcing long TTLs.
        const auto id = fake(i);
        const address_v4 src = i % 2 ? make_address_v4("10.0.0.66") : address_v4(0x0a100000u + i);
        const std::vector<Multiaddr> addrs = {
            *Multiaddr::parse("/ip4/10.0.0.66/tcp/" + std::to_string(1 + i % 60000))};
        for (auto& p : build_responses(
                 {"fakefakefakefakefakefakefakefakefake", &id, addrs, src, 0xFFFFFFFFu}))
            e.on_datagram(me, src, p, now);
        e.on_datagram(me, src, bad[i % bad.size()], now);
        ledger.apply(e.take_events());
        ASSERT_LE(e.table().peer_count(), kMaxPeers);
    }
    EXPECT_EQ(e.table().peer_count(), kMaxPeers);
    EXPECT_LE(e.table().address_count(), kMaxPeers * kMaxAddressesPerPeer);

    const auto real = fake(424242);
    const auto real_ip = make_address_v4("10.0.0.2");
    const std::vector<Multiaddr> addrs = {*Multiaddr::parse("/ip4/0.0.0.0/tcp/4001")};
    for (auto& p :
         build_responses({"realrealrealrealrealrealrealrealreal", &real, addrs, real_ip, 2500}))
        e.on_datagram(me, real_ip, p, now);
    auto events = e.take_events();
    EXPECT_TRUE(std::find(events.begin(), events.end(),
                          Event{Discovered{real, addr_of(real, real_ip, 4001)}}) != events.end());
    ledger.apply(events);
    EXPECT_EQ(ledger.live.size(), e.table().address_count());
}

}  // namespace
}  // namespace networking::discovery::mdns
