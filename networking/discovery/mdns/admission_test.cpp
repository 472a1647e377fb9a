// The engine against crafted traffic from the link: what one packet may cost to read,
// how many new peers (each one a dial at once) floods of different shapes get taken
// in per interval, packets from sources off the link, and a genuine member announcing
// itself in the middle of it all.

#include "networking/discovery/mdns/engine.h"
#include "networking/discovery/mdns/packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace networking::discovery::mdns {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_network_v4;
using multiaddr::Multiaddr;
using namespace std::chrono_literals;

crypto::PeerId fake(std::uint32_t n) {
    crypto::Ed25519PublicKey key{};
    for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
    key[31] = 0xab;
    return crypto::PeerId::from_public_key(key);
}
Name name(std::string_view text) {
    return *Name::from_text(text);
}
std::string dnsaddr(const crypto::PeerId& id, int port) {
    return "dnsaddr=/ip4/10.1.0.7/tcp/" + std::to_string(port) + "/p2p/" + id.to_base58();
}
Record ptr_to(std::string_view target) {
    return Record{name(kServiceName), rr_type::PTR, kClassIn, 120, PtrData{name(target)}};
}
Record txt_of(std::string_view owner, std::vector<std::string> strings) {
    return Record{name(owner), rr_type::TXT, kClassIn, 120, TxtData{std::move(strings)}};
}

// ---- What reading one packet costs --------------------------------------------------

struct CraftedPacket {
    const char* what;
    std::function<Message()> build;
    bool real_peer_read;  // whether the one genuine PTR (if any) yields its announcement
};

std::size_t strings_in(const Message& m) {
    std::size_t n = 0;
    for (const auto* section : {&m.answers, &m.additionals})
        for (const Record& r : *section)
            if (auto* txt = std::get_if<TxtData>(&r.data)) n += txt->strings.size();
    return n;
}

TEST(ReadWork, CraftedPacketsCostAtMostOneParsePerStringAndABoundedNumberOfPtrs) {
    const std::vector<CraftedPacket> cases = {
        {"many PTRs naming one owner whose TXT holds many strings of which none is good",
         [] {
             Message m;
             m.flags = kFlagResponse;
             for (int i = 0; i < 120; ++i) m.answers.push_back(ptr_to("x._p2p._udp.local"));
             std::vector<std::string> strings(
                 40, "dnsaddr=/ip4/10.1.0.7/tcp/1/p2p/notapeeridnotapeeridnotapeer");
             for (int i = 0; i < 2; ++i)
                 m.additionals.push_back(txt_of("x._p2p._udp.local", strings));
             return m;
         },
         false},
        {"PTRs that lead nowhere come first and count: the genuine one after them is not read",
         [] {
             Message m;
             m.flags = kFlagResponse;
             for (int i = 0; i < 200; ++i)
                 m.answers.push_back(
                     ptr_to("nothing" + std::to_string(i % 7) + "._p2p._udp.local"));
             m.answers.push_back(ptr_to("real._p2p._udp.local"));
             m.additionals.push_back(txt_of("real._p2p._udp.local", {dnsaddr(fake(1), 1)}));
             return m;
         },
         false},
        {"PTRs of other names than the service count too",
         [] {
             Message m;
             m.flags = kFlagResponse;
             for (int i = 0; i < 100; ++i)
                 m.answers.push_back(Record{name("_other._tcp.local"), rr_type::PTR, kClassIn, 120,
                                            PtrData{name("real._p2p._udp.local")}});
             m.answers.push_back(ptr_to("real._p2p._udp.local"));
             m.additionals.push_back(txt_of("real._p2p._udp.local", {dnsaddr(fake(1), 1)}));
             return m;
         },
         false},
        {"sixteen owners, each with many TXT records of good strings, all named by PTRs",
         [] {
             Message m;
             m.flags = kFlagResponse;
             for (int p = 0; p < 16; ++p) {
                 const std::string owner = "o" + std::to_string(p) + "._p2p._udp.local";
                 m.answers.push_back(ptr_to(owner));
                 for (int r = 0; r < 2; ++r)
                     m.additionals.push_back(
                         txt_of(owner, {dnsaddr(fake(p), 100 + r), dnsaddr(fake(p), 200 + r)}));
             }
             return m;
         },
         true},
        {"a genuine announcement among TXT records nobody names",
         [] {
             Message m;
             m.flags = kFlagResponse;
             m.answers.push_back(ptr_to("real._p2p._udp.local"));
             for (int i = 0; i < 60; ++i)
                 m.additionals.push_back(txt_of("other" + std::to_string(i) + "._p2p._udp.local",
                                                {dnsaddr(fake(9), i + 1)}));
             m.additionals.push_back(txt_of("real._p2p._udp.local", {dnsaddr(fake(1), 1)}));
             return m;
         },
         true},
    };
    const auto local = fake(0);
    for (const auto& c : cases) {
        const Message crafted = c.build();
        const auto bytes = encode_message(crafted);
        ASSERT_TRUE(bytes) << c.what;
        ASSERT_LE(bytes->size(), kMaxDatagramSize) << c.what;
        const auto message = parse_message(*bytes);
        ASSERT_TRUE(message) << c.what;

        ReadWork work;
        const auto announced = read_announcements(*message, local, &work);
        EXPECT_LE(work.ptrs_read, kMaxAnnouncementsPerPacket) << c.what;
        EXPECT_LE(work.strings_parsed, strings_in(*message)) << c.what;
        EXPECT_LE(announced.size(), kMaxAnnouncementsPerPacket) << c.what;
        const bool real_read = std::any_of(announced.begin(), announced.end(),
                                           [](const Announcement& a) { return a.peer == fake(1); });
        EXPECT_EQ(real_read, c.real_peer_read) << c.what;
        for (const Announcement& a : announced)
            EXPECT_LE(a.addresses.size(), kMaxAddressesPerAnnouncement) << c.what;
    }
}

TEST(ReadWork, EveryGoodStringOfAnOwnerIsRead) {
    // The per-owner cache must not lose addresses spread over several TXT records.
    Message m;
    m.flags = kFlagResponse;
    m.answers.push_back(ptr_to("real._p2p._udp.local"));
    m.answers.push_back(ptr_to("real._p2p._udp.local"));
    m.additionals.push_back(
        txt_of("real._p2p._udp.local", {dnsaddr(fake(1), 1), "junk", dnsaddr(fake(2), 9)}));
    m.answers.push_back(txt_of("REAL._p2p._udp.local", {dnsaddr(fake(1), 2)}));
    ReadWork work;
    const auto announced = read_announcements(*parse_message(*encode_message(m)), fake(0), &work);
    ASSERT_EQ(announced.size(), 2u);
    for (const auto& a : announced) {
        EXPECT_EQ(a.peer, fake(1));
        std::set<std::string> got;
        for (const auto& addr : a.addresses) got.insert(addr.to_string());
        EXPECT_EQ(got, (std::set<std::string>{"/ip4/10.1.0.7/tcp/1", "/ip4/10.1.0.7/tcp/2"}));
    }
    EXPECT_EQ(work.strings_parsed, 3u) << "each string once, though two PTRs name the owner";
}

// ---- Floods through the engine: new peers per interval ---------------------------------

const TimePoint t0 = TimePoint{} + 1000h;
const auto kMe = make_address_v4("10.1.0.1");
const auto kNetwork = make_network_v4("10.1.0.1/16");

// One announcement datagram of `id` at `port`, as sent from `source`.
std::vector<std::uint8_t> announcement(const crypto::PeerId& id, address_v4 source, int port) {
    const std::vector<Multiaddr> addrs = {
        *Multiaddr::parse("/ip4/" + source.to_string() + "/tcp/" + std::to_string(port))};
    return build_responses({"floodfloodfloodfloodfloodfloodflood", &id, addrs, source, 3600})[0];
}

struct Flood {
    const char* what;
    std::chrono::milliseconds gap;  // between datagrams
    // The i-th datagram's source and announced peer and port.
    std::function<address_v4(std::uint32_t)> source;
    std::function<crypto::PeerId(std::uint32_t)> peer;
    std::function<int(std::uint32_t)> port;
    bool on_link;
    // Whether a genuine member starting up mid-flood must be taken in at its first word.
    bool member_found_at_once;
};

address_v4 host(std::uint32_t n) {
    return address_v4(kNetwork.network().to_uint() + 2 + n % 60000);
}

TEST(Admission, FloodsAreHeldToTheirRatesAndAGenuineMemberIsStillTakenIn) {
    const std::vector<Flood> floods = {
        {"one source, a fresh peer every millisecond", 1ms, [](auto) { return host(50); },
         [](auto i) { return fake(i + 10); }, [](auto) { return 4001; }, true, true},
        {"a hundred sources taking turns, a fresh peer each time", 10ms,
         [](auto i) { return host(100 + i % 100); }, [](auto i) { return fake(i + 10); },
         [](auto) { return 4001; }, true, true},
        {"a fresh source and peer every millisecond", 1ms, [](auto i) { return host(1000 + i); },
         [](auto i) { return fake(i + 10); }, [](auto) { return 4001; }, true, false},
        {"one peer, a fresh address every millisecond", 1ms, [](auto) { return host(50); },
         [](auto) { return fake(7); }, [](auto i) { return 1000 + static_cast<int>(i); }, true,
         true},
        {"sources off the link", 1ms, [](auto i) { return address_v4(0xc0a80000u + i % 1000); },
         [](auto i) { return fake(i + 10); }, [](auto) { return 4001; }, false, true},
    };
    const auto member = fake(1);
    const auto member_ip = host(7);
    const auto flood_time = 20s;
    for (const Flood& f : floods) {
        Engine e(fake(0), {}, Config{}, 3);
        e.add_interface(kNetwork, t0);
        (void)e.take_transmits();

        // Discovered pairs per one-second window, and which peers are new.
        std::map<std::int64_t, std::size_t> per_second;
        std::set<std::string> peers_seen;
        std::size_t datagrams = 0;
        TimePoint now = t0;
        bool member_sent = false;
        bool member_found = false;
        for (std::uint32_t i = 0; now < t0 + flood_time; ++i, now += f.gap) {
            e.on_datagram(kMe, f.source(i), announcement(f.peer(i), f.source(i), f.port(i)), now);
            ++datagrams;
            // Halfway through, a genuine member starts and announces itself once.
            if (!member_sent && now >= t0 + flood_time / 2) {
                member_sent = true;
                e.on_datagram(kMe, member_ip, announcement(member, member_ip, 4417), now);
            }
            for (const Event& ev : e.take_events()) {
                const auto* d = std::get_if<Discovered>(&ev);
                if (d == nullptr) continue;
                if (d->peer == member) {
                    member_found = true;
                    continue;
                }
                ++per_second[std::chrono::duration_cast<std::chrono::seconds>(now - t0).count()];
                peers_seen.insert(d->peer.to_base58());
            }
        }
        ASSERT_TRUE(member_sent);
        if (!f.on_link) {
            EXPECT_TRUE(per_second.empty()) << f.what;
            EXPECT_EQ(e.counters().off_link_dropped, datagrams) << f.what;
            EXPECT_EQ(e.counters().read_work.ptrs_read, 1u)
                << f.what << ": only the member's packet was read";
        }
        if (f.member_found_at_once) {
            EXPECT_TRUE(member_found) << f.what;
        }
        // What may come in: in any second, both pools' bursts and a second of their
        // rates; over the whole flood, the bursts once and the rates throughout.
        const std::size_t bursts = kQuietBurst + kSharedBurst;
        const std::size_t per_second_rate = 1s / kQuietInterval + 1s / kSharedInterval;
        for (const auto& [second, n] : per_second) {
            EXPECT_LE(n, bursts + per_second_rate) << f.what << " at second " << second;
        }
        std::size_t total = 0;
        for (const auto& [second, n] : per_second) total += n;
        EXPECT_LE(total, bursts + per_second_rate * 20) << f.what;
        EXPECT_LT(total, datagrams / 5) << f.what << ": the flood must mostly be refused";
    }
}

// `members` members answering every query of `e` within 100 ms of it, for 200 s, but
// for the answers `lost(round, member)` drops (round 0 is the first query).
struct LanRun {
    std::set<std::string> found;
    std::vector<TimePoint> queries;
    std::optional<TimePoint> all_found;
};
LanRun answer_every_query(Engine& e, std::uint32_t members,
                          const std::function<bool(std::size_t, std::uint32_t)>& lost) {
    LanRun run;
    TimePoint now = t0;
    while (now < t0 + 200s) {
        if (!e.take_transmits().empty()) {
            run.queries.push_back(now);
            for (std::uint32_t i = 0; i < members; ++i) {
                if (lost(run.queries.size() - 1, i)) continue;
                const auto source = host(10 + i);
                e.on_datagram(kMe, source, announcement(fake(10 + i), source, 4001),
                              now + std::chrono::milliseconds(i));
            }
        }
        for (const Event& ev : e.take_events())
            if (const auto* d = std::get_if<Discovered>(&ev)) run.found.insert(d->peer.to_base58());
        if (run.found.size() == members && !run.all_found) run.all_found = now;
        now = std::max(now + 100ms, *e.next_deadline());
        e.on_timer(now);
    }
    return run;
}

// A hundred members answering every query within 100 ms of it, as a LAN that comes up
// at once does: more news than the limits take in at one time. The engine asks again
// until it has them all, and its queries still never come closer together than
// probing's (1 s, 2 s, 4 s, ...).
TEST(Admission, ALanComingUpAtOnceIsTakenInByAskingAgain) {
    constexpr std::uint32_t kMembers = 100;
    Engine e(fake(0), {}, Config{}, 3);
    e.add_interface(kNetwork, t0);
    // Each round takes in what the pools hold (about 16 when they are full), so a hundred
    // members need a few rounds; the gaps grow, so seven rounds take a minute.
    const LanRun run =
        answer_every_query(e, kMembers, [](std::size_t, std::uint32_t) { return false; });
    EXPECT_EQ(run.found.size(), kMembers);
    EXPECT_GT(e.counters().announcements_refused, 0u) << "the limits were not reached";
    const auto& queries = run.queries;
    ASSERT_GE(queries.size(), 2u);
    for (std::size_t i = 2; i < queries.size(); ++i)
        EXPECT_GE(queries[i] - queries[i - 1], queries[i - 1] - queries[i - 2]) << i;
    EXPECT_GE(queries[1] - queries[0], 1s);
}

// Answers lost on the way (a receive buffer that overflowed as a LAN came up) are not
// refused news: nothing says they were missed. The engine asks again while answers
// bring news, so the members it missed are heard in the next round, not a query
// interval (25 minutes) later; a round that brings nothing new ends probing.
TEST(Admission, AnswersLostInOneRoundAreHeardInTheNext) {
    constexpr std::uint32_t kMembers = 10;
    Engine e(fake(0), {}, Config{}, 3);
    e.add_interface(kNetwork, t0);
    // Every other member's answer to the first query is lost.
    const LanRun run = answer_every_query(
        e, kMembers, [](std::size_t round, std::uint32_t i) { return round == 0 && i % 2 == 1; });
    EXPECT_EQ(e.counters().announcements_refused, 0u) << "nothing here is for the limits";
    ASSERT_EQ(run.found.size(), kMembers);
    ASSERT_TRUE(run.all_found);
    EXPECT_LE(*run.all_found - t0, 2s);
    // The round after the one that brought the rest is answered by known members only:
    // no further probe goes out.
    EXPECT_EQ(run.queries.size(), 3u);
    EXPECT_GE(*e.next_deadline() - run.queries.back(), 1500s);
}

// A hundred members unknown to us, each answering everyone's probes about once a
// second (a LAN that came up at once): far more often than a source's own share. The
// shared pool sets the pace; asking often must not lock a member out.
TEST(Admission, MembersAskingMoreOftenThanTheirShareAreAllTakenIn) {
    AnnouncementLimiter limiter;
    constexpr std::uint32_t kMembers = 100;
    std::set<std::uint32_t> in;
    TimePoint now = t0;
    for (int second = 0; second < 60 && in.size() < kMembers; ++second) {
        for (std::uint32_t i = 0; i < kMembers; ++i) {
            if (in.contains(i)) continue;  // taken in: its answers bring nothing new
            if (limiter.admit(host(10 + i), now + std::chrono::milliseconds(5 * i))) in.insert(i);
        }
        now += 1s;
    }
    EXPECT_EQ(in.size(), kMembers);
    // At the shared pool's pace: its burst and the quiet one's, then ten a second.
    EXPECT_LE(now - t0, 12s);
}

TEST(Admission, OneSourceIsHeldToItsOwnShareAndRecoversWhenItStops) {
    AnnouncementLimiter limiter;
    const auto src = make_address_v4("10.1.0.9");
    TimePoint now = t0;
    std::size_t admitted = 0;
    // Its first attempt is quiet; then its own burst; then one per interval, however
    // fast it asks.
    for (int i = 0; i < 60'000; ++i, now += 1ms) admitted += limiter.admit(src, now);
    EXPECT_LE(admitted, 1 + kPerSourceBurst + 60s / kPerSourceInterval);
    EXPECT_GE(admitted, kPerSourceBurst);
    // Silent for the quiet period: its next announcement is a newcomer's again.
    now += kQuietPeriod;
    EXPECT_TRUE(limiter.admit(src, now));
}

TEST(Admission, TrackedSourcesStayBounded) {
    AnnouncementLimiter limiter;
    TimePoint now = t0;
    for (std::uint32_t i = 0; i < 5 * kMaxTrackedSources; ++i, now += 1ms) {
        (void)limiter.admit(address_v4(0x0a010000u + i), now);
        ASSERT_LE(limiter.tracked_sources(), kMaxTrackedSources);
    }
}

TEST(Admission, RefreshesOfKnownPairsNeverAskTheLimiter) {
    // A member taken in long ago keeps refreshing its pair while its own source floods:
    // refused announcements must not cut short what is already held.
    Engine e(fake(0), {}, Config{}, 3);
    e.add_interface(kNetwork, t0);
    const auto src = host(5);
    e.on_datagram(kMe, src, announcement(fake(1), src, 4001), t0);
    ASSERT_EQ(e.take_events().size(), 1u);
    TimePoint now = t0;
    for (std::uint32_t i = 0; i < 10'000; ++i, now += 1ms) {
        e.on_datagram(kMe, src, announcement(fake(100 + i), src, 4001), now);
        e.on_datagram(kMe, src, announcement(fake(1), src, 4001), now);
    }
    EXPECT_TRUE(e.table().contains(
        fake(1),
        *Multiaddr::parse("/ip4/" + src.to_string() + "/tcp/4001/p2p/" + fake(1).to_base58())));
    EXPECT_GT(e.counters().announcements_refused, 9'000u);
}

TEST(OnLink, SubnetAndPointToPointFarEnd) {
    struct Case {
        const char* what;
        const char* network;
        std::optional<address_v4> far_end;
        const char* source;
        bool read;
    };
    const std::vector<Case> cases = {
        {"same /24", "10.2.0.1/24", {}, "10.2.0.77", true},
        {"our own address (our multicast looping back)", "10.2.0.1/24", {}, "10.2.0.1", true},
        {"next /24", "10.2.0.1/24", {}, "10.2.1.77", false},
        {"routed from afar", "10.2.0.1/24", {}, "8.8.8.8", false},
        {"/32 with a far end: the far end", "10.3.0.1/32", make_address_v4("10.3.9.9"), "10.3.9.9",
         true},
        {"/32 with a far end: anyone else", "10.3.0.1/32", make_address_v4("10.3.9.9"), "10.3.9.8",
         false},
    };
    for (const auto& c : cases) {
        Engine e(fake(0), {}, Config{}, 3);
        const auto network = make_network_v4(c.network);
        e.add_interface(network, t0, c.far_end);
        (void)e.take_transmits();
        const auto src = make_address_v4(c.source);
        // A query (answered only when read) and an announcement (taken in only when read).
        e.on_datagram(network.address(), src, build_query(), t0 + 5s);
        e.on_datagram(network.address(), src, announcement(fake(1), src, 1), t0 + 5s);
        EXPECT_EQ(!e.take_transmits().empty(), c.read) << c.what;
        EXPECT_EQ(!e.take_events().empty(), c.read) << c.what;
    }
}

}  // namespace
}  // namespace networking::discovery::mdns
