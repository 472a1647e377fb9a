// The socket-free mDNS state machine: its query schedule, its answers, and discovery
// between engines on a simulated link, driven by a fake clock.

#include "networking/discovery/mdns/engine.h"
#include "networking/discovery/mdns/packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace networking::discovery::mdns {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_network_v4;
using multiaddr::Multiaddr;
using namespace std::chrono_literals;

crypto::PeerId peer(std::uint8_t seed) {
    crypto::Ed25519PublicKey key{};
    key.fill(seed);
    key[31] = 0x5a;
    return crypto::PeerId::from_public_key(key);
}
Multiaddr ma(std::string_view text) {
    return *Multiaddr::parse(text);
}
Multiaddr with_id(std::string_view text, const crypto::PeerId& id) {
    return ma(std::string(text) + "/p2p/" + id.to_base58());
}

const TimePoint t0 = TimePoint{} + 1000h;

// Engines on one link: every transmit reaches every attached address, the sender's
// own included (multicast loopback).
struct Link {
    struct Node {
        Engine* engine;
        address_v4 address;
    };
    std::vector<Node> nodes;
    std::vector<std::pair<address_v4, std::vector<std::uint8_t>>> sent;

    void deliver(Engine& from, TimePoint now) {
        for (int round = 0; round < 10; ++round) {
            bool any = false;
            for (auto& n : nodes) {
                for (auto& t : n.engine->take_transmits()) {
                    any = true;
                    sent.emplace_back(t.interface_address, t.bytes);
                    for (auto& to : nodes)
                        to.engine->on_datagram(to.address, t.interface_address, t.bytes, now);
                }
            }
            if (!any) return;
        }
        (void)from;
    }
};

std::vector<Event> events_of(Engine& e) {
    return e.take_events();
}

TEST(Engine, QueryScheduleProbesThenSettles) {
    Engine e(peer(1), {}, Config{}, 7);
    e.add_interface(make_network_v4("10.0.0.1/24"), t0);
    std::vector<TimePoint> queries;
    TimePoint now = t0;
    for (int i = 0; i < 16; ++i) {
        for (auto& t : e.take_transmits()) {
            ASSERT_TRUE(classify(*parse_message(t.bytes)).asks_for_peers);
            queries.push_back(now);
        }
        now = *e.next_deadline();
        e.on_timer(now);
    }
    ASSERT_GE(queries.size(), 14u);
    EXPECT_EQ(queries[0], t0);
    // Gaps 1 s, 2 s, ... 1024 s while probing...
    for (int i = 1; i <= 11; ++i)
        EXPECT_EQ(queries[i] - queries[i - 1], std::chrono::seconds(1 << (i - 1))) << i;
    // ...then the query interval plus this address's fixed jitter of 0-99 ms.
    const auto steady = queries[12] - queries[11];
    EXPECT_GE(steady, 1500s);
    EXPECT_LE(steady, 1500s + 99ms);
    EXPECT_EQ(queries[13] - queries[12], steady);
}

TEST(Engine, JitterDiffersBetweenAddresses) {
    // 20 addresses: with a 0-99 ms spread they cannot all land on one value.
    Engine e(peer(1), {}, Config{}, 99);
    std::set<TimePoint::duration> steady;
    for (int i = 1; i <= 20; ++i)
        e.add_interface(boost::asio::ip::network_v4(address_v4(0x0a000000u + i), 24), t0);
    (void)e.take_transmits();
    TimePoint now = t0;
    std::map<address_v4, TimePoint> last;
    while (now < t0 + 4000s) {
        now = *e.next_deadline();
        e.on_timer(now);
        for (auto& t : e.take_transmits()) {
            if (last.contains(t.interface_address) && now - last[t.interface_address] >= 1500s)
                steady.insert(now - last[t.interface_address]);
            last[t.interface_address] = now;
        }
    }
    EXPECT_GT(steady.size(), 1u);
}

TEST(Engine, TwoEnginesDiscoverEachOtherWithRewrittenAddresses) {
    const auto a_id = peer(1), b_id = peer(2);
    Engine a(
        a_id, [] { return std::vector{ma("/ip4/0.0.0.0/tcp/4001")}; }, Config{}, 1);
    Engine b(
        b_id,
        [] {
            return std::vector{ma("/ip4/127.0.0.1/tcp/5001"), ma("/ip4/10.9.9.9/tcp/5002")};
        },
        Config{}, 2);
    Link link{{{&a, make_address_v4("10.0.0.1")}, {&b, make_address_v4("10.0.0.2")}}};
    a.add_interface(make_network_v4("10.0.0.1/24"), t0);
    link.deliver(a, t0);
    EXPECT_TRUE(events_of(b).empty()) << "b is not on the link yet";
    b.add_interface(make_network_v4("10.0.0.2/24"), t0 + 5s);
    link.deliver(b, t0 + 5s);

    // b's query loops back to b, which answers; a hears it. a answers b's query too.
    EXPECT_EQ(events_of(a),
              (std::vector<Event>{Discovered{b_id, with_id("/ip4/10.0.0.2/tcp/5001", b_id)},
                                  Discovered{b_id, with_id("/ip4/10.0.0.2/tcp/5002", b_id)}}));
    EXPECT_EQ(events_of(b),
              (std::vector<Event>{Discovered{a_id, with_id("/ip4/10.0.0.1/tcp/4001", a_id)}}));

    // Each asks once more after hearing news; that round brings nothing new, which ends
    // probing: from then on the next query is a full interval away.
    TimePoint now = t0 + 5s;
    std::size_t queries_after_join = 0;
    auto is_query = [](const auto& sent) {
        return classify(*parse_message(sent.second)).asks_for_peers;
    };
    for (;;) {
        const TimePoint next = std::min(*a.next_deadline(), *b.next_deadline());
        if (next >= t0 + 30s) break;
        now = std::max(next, t0 + 5s);  // a's probes that fell due before b came go now
        a.on_timer(now);
        b.on_timer(now);
        const std::size_t before = link.sent.size();
        link.deliver(a, now);
        queries_after_join += std::count_if(link.sent.begin() + before, link.sent.end(), is_query);
        EXPECT_TRUE(events_of(a).empty());
        EXPECT_TRUE(events_of(b).empty());
    }
    EXPECT_GE(queries_after_join, 1u);
    EXPECT_LE(queries_after_join, 3u);
    for (Engine* e : {&a, &b}) EXPECT_GE(*e->next_deadline(), t0 + 1500s);

    // Nobody reports twice while the peer keeps answering: a day of queries.
    while (now < t0 + 24h) {
        now = std::min(*a.next_deadline(), *b.next_deadline());
        a.on_timer(now);
        b.on_timer(now);
        link.deliver(a, now);
        EXPECT_TRUE(events_of(a).empty());
        EXPECT_TRUE(events_of(b).empty());
    }

    // b leaves: a forgets it 2,500 s after b's last answer, then stays quiet.
    link.nodes.pop_back();
    b.remove_interface(make_address_v4("10.0.0.2"));
    const TimePoint left = now;
    std::vector<Event> expired;
    while (now < left + 3000s) {
        now = *a.next_deadline();
        a.on_timer(now);
        link.deliver(a, now);
        for (auto& ev : events_of(a)) {
            EXPECT_LE(now - left, 2500s);
            expired.push_back(ev);
        }
    }
    EXPECT_EQ(expired,
              (std::vector<Event>{Expired{b_id, with_id("/ip4/10.0.0.2/tcp/5001", b_id)},
                                  Expired{b_id, with_id("/ip4/10.0.0.2/tcp/5002", b_id)}}));
}

TEST(Engine, AnswersAreRateLimitedAndCarryCurrentAddresses) {
    std::vector<Multiaddr> listen = {ma("/ip4/10.0.0.1/tcp/1")};
    Engine e(
        peer(1), [&] { return listen; }, Config{}, 3);
    const auto me = make_address_v4("10.0.0.1"), other = make_address_v4("10.0.0.5");
    e.add_interface(boost::asio::ip::network_v4(me, 24), t0);
    (void)e.take_transmits();
    const auto query = build_query();
    auto answered = [&](const std::vector<Transmit>& ts) {
        std::vector<std::string> strings;
        for (const auto& t : ts) {
            auto m = parse_message(t.bytes);
            if (!classify(*m).is_response) continue;
            for (auto& r : m->additionals)
                if (auto* txt = std::get_if<TxtData>(&r.data))
                    strings.insert(strings.end(), txt->strings.begin(), txt->strings.end());
        }
        return strings;
    };
    const std::string suffix = "/p2p/" + peer(1).to_base58();

    e.on_datagram(me, other, query, t0 + 10s);
    EXPECT_EQ(answered(e.take_transmits()),
              std::vector<std::string>{"dnsaddr=/ip4/10.0.0.1/tcp/1" + suffix});
    // A second query within the second waits for it; a third adds nothing.
    listen.push_back(ma("/ip4/10.0.0.1/tcp/2"));
    e.on_datagram(me, other, query, t0 + 10s + 200ms);
    e.on_datagram(me, other, query, t0 + 10s + 300ms);
    EXPECT_TRUE(answered(e.take_transmits()).empty());
    e.on_timer(t0 + 10s + 900ms);
    EXPECT_TRUE(answered(e.take_transmits()).empty());
    e.on_timer(t0 + 11s);
    EXPECT_EQ(answered(e.take_transmits()),
              (std::vector<std::string>{"dnsaddr=/ip4/10.0.0.1/tcp/1" + suffix,
                                        "dnsaddr=/ip4/10.0.0.1/tcp/2" + suffix}));
    e.on_timer(t0 + 12s);
    EXPECT_TRUE(e.take_transmits().empty());
    // Datagrams for an address we do not run are ignored.
    e.on_datagram(make_address_v4("10.0.0.99"), other, query, t0 + 20s);
    EXPECT_TRUE(e.take_transmits().empty());
}

// A response announcing `id` at `addr` with the given TTL.
std::vector<std::uint8_t> announce(const crypto::PeerId& id, std::string_view addr,
                                   std::uint32_t ttl) {
    const std::vector<Multiaddr> addrs = {ma(addr)};
    return build_responses(
        {"abcdefghijabcdefghijabcdefghijabcdef", &id, addrs, make_address_v4("10.0.0.9"), ttl})[0];
}

TEST(Engine, TtlZeroAndHugeTtls) {
    Engine e(peer(1), {}, Config{}, 4);
    const auto me = make_address_v4("10.0.0.1"), src = make_address_v4("10.0.0.9");
    e.add_interface(boost::asio::ip::network_v4(me, 24), t0);
    (void)e.take_transmits();

    // TTL 0 for an unknown pair: nothing to report.
    e.on_datagram(me, src, announce(peer(5), "/ip4/1.1.1.1/tcp/1", 0), t0);
    EXPECT_TRUE(e.take_events().empty());
    // Known pair, then TTL 0: the expiry stays where it was (2 min).
    e.on_datagram(me, src, announce(peer(5), "/ip4/1.1.1.1/tcp/1", 120), t0);
    EXPECT_EQ(e.take_events().size(), 1u);
    e.on_datagram(me, src, announce(peer(5), "/ip4/1.1.1.1/tcp/1", 0), t0 + 1s);
    e.on_timer(t0 + 119s);
    EXPECT_TRUE(e.take_events().empty());
    e.on_timer(t0 + 120s);
    EXPECT_EQ(e.take_events().size(), 1u);

    // A TTL of 2^32-1 s is held for an hour, not 136 years.
    e.on_datagram(me, src, announce(peer(6), "/ip4/1.1.1.1/tcp/1", 0xFFFFFFFFu), t0);
    EXPECT_EQ(e.take_events().size(), 1u);
    e.on_timer(t0 + kMaxTtl - 1s);
    EXPECT_TRUE(e.take_events().empty());
    e.on_timer(t0 + kMaxTtl);
    EXPECT_EQ(e.take_events(),
              (std::vector<Event>{Expired{peer(6), with_id("/ip4/10.0.0.9/tcp/1", peer(6))}}));
}

}  // namespace
}  // namespace networking::discovery::mdns
