// The discovery behaviour's tables and rules, driven directly with made-up mDNS reports,
// connections and ping results and a clock of the test's own; then two swarms on
// loopback that find each other through a made-up mDNS report and watch each other
// with ping.
#include "networking/discovery/behaviour.h"
#include "networking/testing/swarm_harness.h"

#include <gtest/gtest.h>

using namespace networking;
using namespace networking::discovery;
using networking::testing::Runtime;
using networking::testing::SwarmHarness;
using namespace std::chrono_literals;

namespace {

multiaddr::Multiaddr addr(const std::string& text) {
    return *multiaddr::Multiaddr::parse(text);
}
crypto::PeerId new_peer() {
    return crypto::PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
}

// mDNS replaced by a hook the test calls; no sockets.
struct FakeMdns {
    mdns::Service::EventHandler emit;
    managed::MdnsFactory factory() {
        return
            [this](asio::any_io_executor, crypto::PeerId, mdns::Service::ListenAddresses,
                   mdns::Service::EventHandler on_event) -> Result<std::shared_ptr<mdns::Service>> {
                emit = std::move(on_event);
                return std::shared_ptr<mdns::Service>{};
            };
    }
};

asio::awaitable<Result<transport::multistream::Negotiated>> no_streams() {
    co_return fail("a made-up connection");
}

// A connection made up for the table tests: closed from the start, so nothing pings on it.
class MadeUpConnection final : public swarm::StreamOpener {
  public:
    using StreamOpener::StreamOpener;
    asio::any_io_executor executor() const override { return {}; }
    bool is_closed() const override { return true; }

  private:
    asio::awaitable<Result<transport::multistream::Negotiated>> open_stream(
        std::vector<std::string>, std::chrono::steady_clock::duration) const override {
        return no_streams();
    }
};

swarm::StreamOpenerPtr fake_connection(const std::string& id, const crypto::PeerId& peer,
                                       const std::string& remote, bool outbound = true) {
    return std::make_shared<const MadeUpConnection>(id, peer, addr(remote), outbound);
}

struct Fixture {
    Runtime rt{1};
    FakeMdns mdns;
    std::unique_ptr<Behaviour> b;
    swarm::Clock::time_point t0 = swarm::Clock::now();

    explicit Fixture(std::vector<multiaddr::Multiaddr> bootstrap = {}) {
        auto created =
            Behaviour::create(rt.executor(), new_peer(), std::move(bootstrap), {}, mdns.factory());
        EXPECT_TRUE(created.has_value());
        b = std::move(*created);
        t0 = swarm::Clock::now();  // at or after the behaviour's own start
    }
    // Everything the behaviour has for the swarm at `t`.
    std::vector<swarm::ToSwarm<Event>> drain(swarm::Clock::time_point t) {
        std::vector<swarm::ToSwarm<Event>> out;
        while (auto r = b->poll(t)) out.push_back(std::move(*r));
        return out;
    }
    void established(const std::string& id, const crypto::PeerId& peer, const std::string& remote) {
        b->on_swarm_event(
            swarm::ConnectionEstablished{peer, id, fake_connection(id, peer, remote), 0});
    }
    void closed(const std::string& id, const crypto::PeerId& peer, const std::string& remote) {
        b->on_swarm_event(swarm::ConnectionClosed{peer, id, addr(remote), true, 0});
    }
    void ping(const std::string& id, const crypto::PeerId& peer, bool ok) {
        b->managed().report_ping(managed::PingResult{peer, id, ok});
    }
};

std::vector<multiaddr::Multiaddr> dialled(const std::vector<swarm::ToSwarm<Event>>& requests) {
    std::vector<multiaddr::Multiaddr> out;
    for (const auto& r : requests)
        if (auto* d = std::get_if<swarm::DialOpts>(&r))
            for (const auto& a : d->addresses) out.push_back(a);
    return out;
}

TEST(DiscoveryBehaviour, MdnsReportsAreDialledAtOnceAndForgottenWhenTheyExpire) {
    Fixture f;
    const auto p = new_peer();
    const auto a1 = addr("/ip4/10.0.0.2/tcp/4001/p2p/" + p.to_base58());
    const auto a2 = addr("/ip4/10.0.0.3/tcp/4001/p2p/" + p.to_base58());
    f.mdns.emit(mdns::Discovered{p, a1});
    f.mdns.emit(mdns::Discovered{p, a2});
    auto requests = f.drain(f.t0);
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        const auto& d = std::get<swarm::DialOpts>(r);
        EXPECT_EQ(d.peer, p);
        EXPECT_EQ(d.condition, swarm::PeerCondition::disconnected_and_not_dialing);
        EXPECT_EQ(d.addresses.size(), 1u);
        EXPECT_FALSE(d.extend_addresses_through_behaviour);
    }
    EXPECT_EQ(dialled(requests), (std::vector{a1, a2}));
    EXPECT_EQ(f.b->addresses_of_peer(p), (std::vector{a1, a2}));

    // Expiry: silent, no dial, and the peer goes with its last address.
    f.mdns.emit(mdns::Expired{p, a1});
    EXPECT_TRUE(f.drain(f.t0).empty());
    EXPECT_EQ(f.b->addresses_of_peer(p), std::vector{a2});
    f.mdns.emit(mdns::Expired{p, a2});
    EXPECT_TRUE(f.drain(f.t0).empty());
    EXPECT_TRUE(f.b->discovered_peers().empty());
    // Expiry of what is not there breaks nothing (it is logged as an internal error).
    f.mdns.emit(mdns::Expired{p, a2});
    EXPECT_TRUE(f.drain(f.t0).empty());
}

TEST(DiscoveryBehaviour, RetryTickRedialsKnownAddressesWithTheLinkLocalRule) {
    Fixture f;
    const auto connected = new_peer(), other = new_peer();
    const auto ll = addr("/ip4/169.254.7.7/tcp/4001/p2p/" + connected.to_base58());
    const auto routable = addr("/ip4/10.0.0.9/tcp/4001/p2p/" + connected.to_base58());
    const auto ll_other = addr("/ip4/169.254.8.8/tcp/4001/p2p/" + other.to_base58());
    f.mdns.emit(mdns::Discovered{connected, ll});
    f.mdns.emit(mdns::Discovered{connected, routable});
    f.mdns.emit(mdns::Discovered{other, ll_other});
    f.drain(f.t0);
    f.established("c1", connected, "/ip4/10.0.0.9/tcp/4001");
    // `other` was reached at its address once, so that address keeps the 5 s redial.
    f.established("c0", other, "/ip4/169.254.8.8/tcp/4001");
    f.closed("c0", other, "/ip4/169.254.8.8/tcp/4001");
    f.drain(f.t0);

    for (std::uint64_t tick = 1; tick <= 24; ++tick) {
        auto requests = f.drain(f.t0 + tick * kRetryInterval);
        ASSERT_EQ(f.b->retry_ticks(), tick);
        auto dials = dialled(requests);
        auto has = [&](const multiaddr::Multiaddr& a) {
            return std::count(dials.begin(), dials.end(), a) == 1;
        };
        EXPECT_TRUE(has(routable)) << tick;
        EXPECT_TRUE(has(ll_other)) << tick;  // not connected: every tick
        EXPECT_EQ(has(ll), tick % 12 == 0) << tick;
    }
    // Nothing before the next tick is due.
    EXPECT_TRUE(f.drain(f.t0 + 24 * kRetryInterval + 1s).empty());
}

TEST(DiscoveryBehaviour, AddressesThatNeverWorkedBackOffAndOnesThatDidDoNot) {
    const auto bootstrap = addr("/ip4/10.1.0.1/tcp/4001");
    Fixture f({bootstrap});
    const auto silent = new_peer(), real = new_peer(), inbound_only = new_peer();
    const auto silent_addr = addr("/ip4/10.0.0.66/tcp/4600/p2p/" + silent.to_base58());
    const auto real_addr = addr("/ip4/10.0.0.2/tcp/4001/p2p/" + real.to_base58());
    const auto real_other = addr("/ip4/10.0.0.3/tcp/4001/p2p/" + real.to_base58());
    const auto inbound_addr = addr("/ip4/10.0.0.4/tcp/4001/p2p/" + inbound_only.to_base58());
    for (const auto& [p, a] : {std::pair{silent, silent_addr},
                               {real, real_addr},
                               {real, real_other},
                               {inbound_only, inbound_addr}})
        f.mdns.emit(mdns::Discovered{p, a});
    EXPECT_EQ(dialled(f.drain(f.t0)).size(), 4u);  // every one at once
    // `real` answers at one address and then goes away; `inbound_only` reaches us from
    // an ephemeral port, which proves nothing about its announced address.
    f.established("c1", real, "/ip4/10.0.0.2/tcp/4001");
    f.closed("c1", real, "/ip4/10.0.0.2/tcp/4001");
    f.b->on_swarm_event(swarm::ConnectionEstablished{
        inbound_only, "c2", fake_connection("c2", inbound_only, "/ip4/10.0.0.4/tcp/51234", false),
        0});
    f.closed("c2", inbound_only, "/ip4/10.0.0.4/tcp/51234");
    f.drain(f.t0);

    // Ten minutes of retry ticks: when each address is dialled.
    std::map<std::string, std::vector<std::int64_t>> when;
    const int ticks = 120;
    for (int tick = 1; tick <= ticks; ++tick) {
        const auto now = f.t0 + tick * kRetryInterval;
        for (const auto& a : dialled(f.drain(now)))
            when[a.to_string()].push_back(
                std::chrono::duration_cast<std::chrono::seconds>(now - f.t0).count());
    }
    EXPECT_EQ(when[bootstrap.to_string()].size(), static_cast<std::size_t>(ticks))
        << "bootstrap keeps 5 s";
    EXPECT_EQ(when[real_addr.to_string()].size(), static_cast<std::size_t>(ticks))
        << "it worked once: keeps 5 s";
    for (const auto& a : {silent_addr, real_other, inbound_addr}) {
        const auto& times = when[a.to_string()];
        ASSERT_GE(times.size(), 3u) << a.to_string();
        // Gaps double from 5 s up to the cap (rounded up to the 5 s tick).
        std::int64_t previous_gap = 0;
        for (std::size_t i = 1; i < times.size(); ++i) {
            const std::int64_t gap = times[i] - times[i - 1];
            EXPECT_GE(gap, std::min<std::int64_t>(2 * previous_gap, kMaxRedialBackoff.count()))
                << a.to_string() << " dial " << i;
            EXPECT_LE(gap, kMaxRedialBackoff.count() + kRetryInterval.count()) << a.to_string();
            previous_gap = gap;
        }
        EXPECT_LE(times.size(), 10u) << a.to_string() << ": 600 s of backoff from 5 s to 300 s";
    }

    // The peer connects again (any way at all): its other address starts over from 5 s.
    const auto later = f.t0 + ticks * kRetryInterval;
    f.b->on_swarm_event(swarm::ConnectionEstablished{
        real, "c3", fake_connection("c3", real, "/ip4/10.0.0.3/tcp/60000", false), 0});
    f.closed("c3", real, "/ip4/10.0.0.3/tcp/60000");
    f.drain(later);
    std::vector<std::int64_t> after;
    for (int tick = 1; tick <= 8; ++tick) {
        const auto now = later + tick * kRetryInterval;
        for (const auto& a : dialled(f.drain(now)))
            if (a == real_other) after.push_back(tick);
    }
    EXPECT_EQ(after, (std::vector<std::int64_t>{1, 2, 4, 8})) << "5 s, then 10 s, then 20 s";
}

TEST(DiscoveryBehaviour, BootstrapAddressesAreRedialledUntilThatEndpointIsConnected) {
    const auto ip_bootstrap = addr("/ip4/10.1.0.1/tcp/4001");
    const auto dns_bootstrap = addr("/dns4/node.example/tcp/4001");
    Fixture f({ip_bootstrap, dns_bootstrap});
    EXPECT_TRUE(f.drain(f.t0).empty());  // the first tick comes 5 s after creation
    auto first = f.drain(f.t0 + kRetryInterval);
    EXPECT_EQ(dialled(first), (std::vector{ip_bootstrap, dns_bootstrap}));
    for (const auto& r : first) EXPECT_FALSE(std::get<swarm::DialOpts>(r).peer.has_value());

    const auto p = new_peer();
    f.established("c1", p, "/ip4/10.1.0.1/tcp/4001");
    f.drain(f.t0 + kRetryInterval);
    EXPECT_EQ(dialled(f.drain(f.t0 + 2 * kRetryInterval)), std::vector{dns_bootstrap});
    // Another port of the same IP does not count.
    f.closed("c1", p, "/ip4/10.1.0.1/tcp/4001");
    f.established("c2", p, "/ip4/10.1.0.1/tcp/5555");
    f.drain(f.t0 + 2 * kRetryInterval);
    EXPECT_EQ(dialled(f.drain(f.t0 + 3 * kRetryInterval)),
              (std::vector{ip_bootstrap, dns_bootstrap}));
}

TEST(DiscoveryBehaviour, ConnectionEventsCarryTheirOwnEndpointInOrder) {
    Fixture f;
    const auto p = new_peer();
    f.established("c1", p, "/ip4/10.0.0.2/tcp/4001");
    f.closed("c1", p, "/ip4/10.0.0.2/tcp/4001");
    f.established("c2", p, "/ip6/fe80::1/tcp/4002");
    // Not IP plus TCP: invisible.
    f.b->on_swarm_event(
        swarm::ConnectionEstablished{p, "c3", fake_connection("c3", p, "/dns4/x/tcp/1"), 0});
    auto events = f.drain(f.t0);
    ASSERT_EQ(events.size(), 3u);
    auto& e1 = std::get<ConnectionEstablished>(std::get<Event>(events[0]));
    auto& e2 = std::get<ConnectionClosed>(std::get<Event>(events[1]));
    auto& e3 = std::get<ConnectionEstablished>(std::get<Event>(events[2]));
    EXPECT_EQ(e1.connection, "c1");
    EXPECT_EQ(e1.remote_ip.to_string(), "10.0.0.2");
    EXPECT_EQ(e1.remote_port, 4001);
    EXPECT_EQ(e2.connection, "c1");
    EXPECT_EQ(e2.remote_port, 4001);
    EXPECT_EQ(e3.connection, "c2");
    EXPECT_EQ(e3.remote_ip.to_string(), "fe80::1");
    EXPECT_EQ(e3.remote_port, 4002);
}

TEST(DiscoveryBehaviour, ThirdConsecutivePingFailureClosesThatConnectionFirst) {
    Fixture f;
    const auto p = new_peer(), q = new_peer();
    f.established("c1", p, "/ip4/10.0.0.2/tcp/4001");
    f.established("c2", q, "/ip4/10.0.0.3/tcp/4001");
    f.drain(f.t0);
    // Two failures, a success, two failures: the count started again, nothing closes.
    for (bool ok : {false, false, true, false, false}) f.ping("c1", p, ok);
    f.ping("c2", q, false);
    EXPECT_TRUE(f.drain(f.t0).empty());
    // A third in a row closes c1 only, ahead of what was already waiting.
    f.established("c3", q, "/ip4/10.0.0.3/tcp/4002");
    f.ping("c1", p, false);
    auto requests = f.drain(f.t0);
    ASSERT_EQ(requests.size(), 2u);
    const auto& close = std::get<swarm::CloseConnection>(requests[0]);
    EXPECT_EQ(close.connection, "c1");
    EXPECT_EQ(close.peer, p);
    EXPECT_TRUE(std::holds_alternative<Event>(requests[1]));
    // The count is gone with the close: one more failure closes nothing.
    f.ping("c1", p, false);
    EXPECT_TRUE(f.drain(f.t0).empty());
}

TEST(DiscoveryBehaviour, LinkLocalAddresses) {
    for (auto [text, expected] :
         std::vector<std::pair<const char*, bool>>{{"169.254.0.1", true},
                                                   {"169.254.255.255", true},
                                                   {"169.253.1.1", false},
                                                   {"10.0.0.1", false},
                                                   {"fe80::1", true},
                                                   {"febf::1", true},
                                                   {"fec0::1", false},
                                                   {"::1", false}}) {
        EXPECT_EQ(is_link_local(boost::asio::ip::make_address(text)), expected) << text;
    }
}

// --- two real swarms on loopback ---

struct Peer {
    std::shared_ptr<swarm::SwarmCore> core;
    FakeMdns mdns;
    std::unique_ptr<SwarmHarness<Behaviour>> harness;
    crypto::PeerId id = new_peer();
    multiaddr::Multiaddr addr =
        networking::multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value();
};

std::unique_ptr<Peer> start_peer(Runtime& rt, protocols::PingConfig ping = {},
                                 bool serve_ping = true) {
    auto p = std::make_unique<Peer>();
    auto transport = transport::tcp_transport_with_key(crypto::Ed25519Keypair::generate(),
                                                       crypto::preshared_key_for("discovery-test"));
    p->core = swarm::SwarmCore::create(rt.executor(), transport);
    p->id = p->core->local_peer_id();
    auto bound = p->core->listen_on(addr("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(bound.has_value());
    p->addr = bound->push_p2p(p->id);
    auto b = Behaviour::create(p->core->executor(), p->id, {}, ping, p->mdns.factory());
    EXPECT_TRUE(b.has_value());
    if (!serve_ping) p->core->set_inbound_protocols({});
    p->harness = std::make_unique<SwarmHarness<Behaviour>>(p->core, std::move(*b));
    if (!serve_ping) p->core->set_inbound_protocols({});
    p->harness->start();
    return p;
}

template <typename T>
bool is(const Event& e) {
    return std::holds_alternative<T>(e);
}

TEST(DiscoveryBehaviour, PeersFoundByMdnsConnectOnceAndReportTheirEndpoints) {
    Runtime rt(4);
    auto a = start_peer(rt), b = start_peer(rt);
    // Both hear of each other, as on a LAN; each dials, and the peer condition or the
    // simultaneous connections decide how many there are: one event per connection.
    asio::post(a->core->executor(), [&] { a->mdns.emit(mdns::Discovered{b->id, b->addr}); });
    ASSERT_TRUE(a->harness->wait_for(is<ConnectionEstablished>));
    ASSERT_TRUE(b->harness->wait_for(is<ConnectionEstablished>));
    auto at_a = std::get<ConnectionEstablished>(a->harness->events().front());
    EXPECT_EQ(at_a.peer, b->id);
    EXPECT_EQ(at_a.remote_ip.to_string(), "127.0.0.1");
    EXPECT_EQ(at_a.remote_port, multiaddr::try_to_tcp_addr(b->addr)->port);
    auto at_b = std::get<ConnectionEstablished>(b->harness->events().front());
    EXPECT_EQ(at_b.peer, a->id);
    EXPECT_NE(at_b.remote_port, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a->harness->count(is<ConnectionEstablished>), 1u);
    EXPECT_EQ(b->harness->count(is<ConnectionEstablished>), 1u);
}

TEST(DiscoveryBehaviour, ThreeMissedPingsCloseTheConnection) {
    Runtime rt(4);
    protocols::PingConfig quick{100ms, 100ms};
    auto a = start_peer(rt, quick), silent = start_peer(rt, quick, /*serve_ping=*/false);
    asio::post(a->core->executor(), [&] {
        a->mdns.emit(mdns::Discovered{silent->id, silent->addr});
    });
    ASSERT_TRUE(a->harness->wait_for(is<ConnectionEstablished>));
    // The peer refuses ping: every ping fails, and the third closes the connection long
    // before the idle timeout would.
    ASSERT_TRUE(a->harness->wait_for(is<ConnectionClosed>, 3s));
    EXPECT_TRUE(silent->harness->wait_for(is<ConnectionClosed>, 3s));
}

}  // namespace
