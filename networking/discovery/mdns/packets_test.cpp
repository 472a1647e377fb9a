// The mDNS packets: our responses read back, responses laid out the way rust-, go- and
// js-libp2p send them are understood, and TXT strings that do not belong are skipped.

#include "networking/discovery/mdns/packets.h"

#include <gtest/gtest.h>

namespace networking::discovery::mdns {
namespace {

using boost::asio::ip::make_address_v4;
using multiaddr::Multiaddr;

crypto::PeerId peer(std::uint8_t seed) {
    crypto::Ed25519PublicKey key{};
    key.fill(seed);
    return crypto::PeerId::from_public_key(key);
}
Multiaddr ma(std::string_view text) {
    return *Multiaddr::parse(text);
}
Name name(std::string_view text) {
    return *Name::from_text(text);
}
std::string dnsaddr(std::string_view addr, const crypto::PeerId& id) {
    return "dnsaddr=" + std::string(addr) + "/p2p/" + id.to_base58();
}

const std::string kPeerName = "abcdefghijklmnopqrstuvwxyz0123456789";

TEST(Packets, QueryIsTheServicePtrQuestion) {
    const auto q = build_query();
    // id 0, flags 0, one question, then "_p2p._udp.local" PTR IN: 33 bytes in all.
    const std::vector<std::uint8_t> expected = {0, 0,   0,   0,   0,   1,   0, 0,   0,   0,   0,
                                                0, 4,   '_', 'p', '2', 'p', 4, '_', 'u', 'd', 'p',
                                                5, 'l', 'o', 'c', 'a', 'l', 0, 0,   12,  0,   1};
    EXPECT_EQ(q, expected);
    const auto c = classify(*parse_message(q));
    EXPECT_TRUE(c.asks_for_peers);
    EXPECT_FALSE(c.is_response);
}

TEST(Packets, OurResponseReadsBackWithWildcardReplaced) {
    const auto me = peer(1);
    const std::vector<Multiaddr> listen = {ma("/ip4/0.0.0.0/tcp/4001"),
                                           ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip6/::1/tcp/4002")};
    const auto packets =
        build_responses({kPeerName, &me, listen, make_address_v4("10.1.2.3"), 2500});
    ASSERT_EQ(packets.size(), 1u);
    auto m = parse_message(packets[0]);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->questions.empty());  // a question would make rust-libp2p read it as a query
    EXPECT_TRUE(classify(*m).is_response);
    // PTR answer to the instance; TXT, SRV and A for go-libp2p's resolver.
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(std::get<PtrData>(m->answers[0].data).target, name(kPeerName + "._p2p._udp.local"));
    ASSERT_EQ(m->additionals.size(), 3u);
    EXPECT_EQ(std::get<SrvData>(m->additionals[1].data).target, name(kPeerName + ".local"));
    EXPECT_EQ(std::get<SrvData>(m->additionals[1].data).port, 4001);
    EXPECT_EQ(std::get<AData>(m->additionals[2].data).address,
              make_address_v4("10.1.2.3").to_bytes());
    EXPECT_EQ(std::get<TxtData>(m->additionals[0].data).strings[0],
              dnsaddr("/ip4/10.1.2.3/tcp/4001", me));

    // Read by someone else: every address, no /p2p/, TTL from the PTR.
    auto seen = read_announcements(*m, peer(2));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].peer, me);
    EXPECT_EQ(seen[0].ttl, 2500u);
    EXPECT_EQ(seen[0].addresses,
              (std::vector<Multiaddr>{ma("/ip4/10.1.2.3/tcp/4001"), ma("/ip4/127.0.0.1/tcp/4001"),
                                      ma("/ip6/::1/tcp/4002")}));
    // Read by ourselves (our query loops back): nothing.
    EXPECT_TRUE(read_announcements(*m, me).empty());
}

TEST(Packets, ManyAddressesSplitAcrossPacketsWithinTheLimit) {
    const auto me = peer(3);
    std::vector<Multiaddr> listen;
    for (int i = 0; i < 100; ++i)
        listen.push_back(
            ma("/dns4/" + std::string(100, 'h') + std::to_string(i) + ".example/tcp/1"));
    listen.push_back(ma("/dns4/" + std::string(240, 'z') + "/tcp/1"));  // string over 255: left out
    const auto packets = build_responses({kPeerName, &me, listen, make_address_v4("10.0.0.1"), 60});
    ASSERT_GT(packets.size(), 1u);
    std::size_t total = 0;
    for (const auto& p : packets) {
        EXPECT_LE(p.size(), kMaxPacketSize);
        auto m = parse_message(p);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->answers.size(), 1u);
        total += std::get<TxtData>(m->additionals[0].data).strings.size();
    }
    EXPECT_EQ(total, 100u);
}

TEST(Packets, NoAddressesStillAnswersWithoutTxt) {
    const auto me = peer(4);
    const auto packets = build_responses({kPeerName, &me, {}, make_address_v4("10.0.0.1"), 60});
    ASSERT_EQ(packets.size(), 1u);
    auto m = parse_message(packets[0]);
    EXPECT_EQ(m->additionals.size(), 2u);
    EXPECT_TRUE(read_announcements(*m, peer(5)).empty());
}

Record ptr(std::string_view owner, std::string_view target, std::uint32_t ttl) {
    return Record{name(owner), rr_type::PTR, kClassIn, ttl, PtrData{name(target)}};
}
Record txt(std::string_view owner, std::vector<std::string> strings) {
    return Record{name(owner), rr_type::TXT, kClassIn | kClassTopBit, 999,
                  TxtData{std::move(strings)}};
}

// Responses laid out the three ways other stacks send them, through the wire and back.
TEST(Packets, ResponsesOfOtherStacksAreRead) {
    const auto them = peer(7);
    struct Case {
        const char* stack;
        Message message;
    };
    Message rust;  // PTR target is a bare label; one TXT per address in the additionals
    rust.flags = 0x8400;
    rust.answers.push_back(ptr("_p2p._udp.local", "RustPeerName0123456789abcdefghijkl", 360));
    rust.additionals.push_back(
        txt("RustPeerName0123456789abcdefghijkl", {dnsaddr("/ip4/10.0.0.7/tcp/1", them)}));
    rust.additionals.push_back(
        txt("rustpeername0123456789abcdefghijkl", {dnsaddr("/ip4/127.0.0.1/tcp/2", them)}));
    Message go;  // full instance name, all strings in one TXT, SRV and A around it
    go.flags = 0x8400;
    go.answers.push_back(ptr("_p2p._udp.local", "gopeer._p2p._udp.local", 3200));
    go.additionals.push_back(Record{name("gopeer._p2p._udp.local"), rr_type::SRV, kClassIn, 3200,
                                    SrvData{0, 0, 4001, name("gopeer.local")}});
    go.additionals.push_back(
        txt("gopeer._p2p._udp.local",
            {dnsaddr("/ip4/10.0.0.7/tcp/1", them), dnsaddr("/ip4/127.0.0.1/tcp/2", them)}));
    go.additionals.push_back(
        Record{name("gopeer.local"), rr_type::A, kClassIn, 3200, AData{{10, 0, 0, 7}}});
    Message js;  // everything in the answer section, no response bit needed
    js.answers.push_back(ptr("_p2p._udp.local", "jspeer._p2p._udp.local", 120));
    js.answers.push_back(txt("jspeer._p2p._udp.local", {dnsaddr("/ip4/10.0.0.7/tcp/1", them)}));
    js.answers.push_back(txt("jspeer._p2p._udp.local", {dnsaddr("/ip4/127.0.0.1/tcp/2", them)}));

    for (const Case& c : {Case{"rust", rust}, Case{"go", go}, Case{"js", js}}) {
        auto parsed = parse_message(*encode_message(c.message));
        ASSERT_TRUE(parsed) << c.stack;
        ASSERT_TRUE(classify(*parsed).is_response) << c.stack;
        auto seen = read_announcements(*parsed, peer(1));
        ASSERT_EQ(seen.size(), 1u) << c.stack;
        EXPECT_EQ(seen[0].peer, them) << c.stack;
        EXPECT_EQ(seen[0].ttl, c.message.answers[0].ttl) << c.stack;
        EXPECT_EQ(seen[0].addresses,
                  (std::vector<Multiaddr>{ma("/ip4/10.0.0.7/tcp/1"), ma("/ip4/127.0.0.1/tcp/2")}))
            << c.stack;
    }
}

TEST(Packets, StringsThatDoNotBelongAreSkipped) {
    const auto them = peer(8), other = peer(9);
    Message m;
    m.flags = 0x8400;
    m.answers.push_back(ptr("_p2p._udp.local", "p._p2p._udp.local", 100));
    m.answers.push_back(ptr("_other._udp.local", "q._p2p._udp.local", 100));  // not our service
    m.additionals.push_back(
        txt("p._p2p._udp.local",
            {
                "hello=world",                                       // not dnsaddr
                "dnsaddr=not a multiaddr",                           // does not parse
                "dnsaddr=/ip4/10.0.0.1/tcp/1",                       // no peer id
                "dnsaddr=/p2p/" + them.to_base58(),                  // nothing but the peer id
                "\"" + dnsaddr("/ip4/10.0.0.2/tcp/2", them) + "\"",  // quoted: accepted
                dnsaddr("/ip4/10.0.0.3/tcp/3", other),               // another peer: skipped
                dnsaddr("/ip4/10.0.0.2/tcp/2", them),                // duplicate
                "dnsaddr=/ip4/10.0.0.4/tcp/4/p2p/" + them.to_base58() + "/tcp/5",  // id not last
            }));
    m.additionals.push_back(txt("q._p2p._udp.local", {dnsaddr("/ip4/10.0.0.5/tcp/5", other)}));
    m.additionals.push_back(txt("elsewhere.local", {dnsaddr("/ip4/10.0.0.6/tcp/6", other)}));
    auto seen = read_announcements(*parse_message(*encode_message(m)), peer(1));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].peer, them);
    EXPECT_EQ(seen[0].addresses, std::vector<Multiaddr>{ma("/ip4/10.0.0.2/tcp/2")});
}

TEST(Packets, ClassificationOfQueriesAndResponses) {
    auto with = [](std::uint16_t flags, std::vector<Question> qs, std::vector<Record> answers) {
        Message m;
        m.flags = flags;
        m.questions = std::move(qs);
        m.answers = std::move(answers);
        return classify(m);
    };
    const Question service{name("_p2p._udp.local"), rr_type::PTR, kClassIn | kClassTopBit};
    const Question meta{name("_services._dns-sd._udp.local"), rr_type::ANY, kClassIn};
    const Question other{name("_http._tcp.local"), rr_type::PTR, kClassIn};
    const Record answer = ptr("_p2p._udp.local", "x._p2p._udp.local", 1);

    EXPECT_TRUE(with(0, {other, service}, {}).asks_for_peers);
    EXPECT_TRUE(with(0, {meta}, {}).asks_for_services);
    EXPECT_FALSE(with(0, {other}, {}).asks_for_peers);
    auto known_answers =
        with(0, {service}, {answer});  // a query with known answers is not an announcement
    EXPECT_FALSE(known_answers.is_response);
    auto echoed = with(kFlagResponse, {service}, {answer});  // a response echoing its question
    EXPECT_TRUE(echoed.is_response);
    EXPECT_FALSE(echoed.asks_for_peers);
    EXPECT_TRUE(with(0, {}, {answer}).is_response);
    EXPECT_FALSE(with(kFlagResponse, {}, {}).is_response);
}

TEST(Packets, AddressesAreRewrittenToTheSource) {
    const auto src = make_address_v4("192.168.7.9");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.7.9/tcp/4001"},
        {"/ip4/10.0.0.1/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
         "/ip4/192.168.7.9/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"},
        {"/ip6/::1/tcp/5", "/ip4/192.168.7.9/tcp/5"},
        {"/dns4/host.local/tcp/6", "/ip4/192.168.7.9/tcp/6"},
        {"/ip4/1.2.3.4", "/ip4/192.168.7.9"},
        {"/tcp/7", "/tcp/7"},
    };
    for (const Case& c : cases) {
        auto out = rewrite_to_source(ma(c.in), src);
        ASSERT_TRUE(out) << c.in;
        EXPECT_EQ(out->to_string(), c.out) << c.in;
    }
}

TEST(Packets, MetaQueryAnswerPointsAtTheService) {
    auto m = parse_message(build_meta_response(60));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].name, name("_services._dns-sd._udp.local"));
    EXPECT_EQ(std::get<PtrData>(m->answers[0].data).target, name("_p2p._udp.local"));
}

}  // namespace
}  // namespace networking::discovery::mdns
