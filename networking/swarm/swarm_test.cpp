// The connection pool under a small recording behaviour, on a 4-thread runtime: dials
// and their peer conditions, inbound streams by protocol, the idle close, listen
// addresses, and the events every behaviour is told about.
#include "networking/swarm/swarm.h"
#include "networking/testing/swarm_harness.h"
#include "networking/transport/acceptor.h"
#include "networking/transport/protocol_stream.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <thread>

using namespace networking;
using namespace networking::swarm;
using networking::testing::Runtime;
using networking::testing::SwarmHarness;
using namespace std::chrono_literals;

namespace {

const auto kLoopback = *multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
constexpr const char* kTestProtocol = "/tavix/test/1.0.0";

struct StreamArrived {
    ConnectionId connection;
    std::string protocol;
};
using Recorded = std::variant<SwarmEvent, StreamArrived>;

// Hands every swarm event and inbound stream to the swarm's owner, in order.
class Recorder : public NetworkBehaviour<Recorded> {
  public:
    std::vector<std::string> inbound_protocols() const override { return {kTestProtocol}; }
    void on_swarm_event(const SwarmEvent& e) override { out_.push_back(Recorded{e}); }
    void on_inbound_stream(const StreamOpenerPtr& c, const std::string& protocol,
                           transport::ByteStreamPtr stream) override {
        streams_.push_back(std::move(stream));  // dropping one would reset it
        out_.push_back(Recorded{StreamArrived{c->id(), protocol}});
    }
    bool keep_alive(const ConnectionId&) const override { return keep_alive_; }
    std::optional<ToSwarm<Recorded>> poll(Clock::time_point) override {
        if (out_.empty()) return std::nullopt;
        auto r = std::move(out_.front());
        out_.pop_front();
        return ToSwarm<Recorded>{std::move(r)};
    }
    bool keep_alive_ = true;

  private:
    std::deque<Recorded> out_;
    std::vector<transport::ByteStreamPtr> streams_;
};

using Harness = SwarmHarness<Recorder>;

struct Node {
    std::shared_ptr<SwarmCore> core;
    std::unique_ptr<Harness> harness;
    crypto::PeerId peer;
    multiaddr::Multiaddr addr;
};

Node make_node(Runtime& rt, bool keep_alive = true, SwarmConfig config = {}) {
    auto transport = transport::tcp_transport_with_key(crypto::Ed25519Keypair::generate(),
                                                       crypto::preshared_key_for("swarm-test"));
    auto core = SwarmCore::create(rt.executor(), transport, config);
    auto addr = core->listen_on(kLoopback);
    EXPECT_TRUE(addr.has_value());
    auto behaviour = std::make_unique<Recorder>();
    behaviour->keep_alive_ = keep_alive;
    Node n{core, nullptr, core->local_peer_id(), addr ? *addr : kLoopback};
    n.harness = std::make_unique<Harness>(core, std::move(behaviour));
    n.harness->start();
    return n;
}

template <typename T>
std::function<bool(const Recorded&)> is() {
    return [](const Recorded& r) {
        auto* e = std::get_if<SwarmEvent>(&r);
        return e && std::holds_alternative<T>(*e);
    };
}

void dial(Node& from, DialOpts opts) {
    from.harness->on_swarm([opts](Swarm<Recorder>& s) {
        s.dial(opts);
        return 0;
    });
}

TEST(Swarm, DialedConnectionIsEstablishedOnBothSidesWithItsEndpoints) {
    Runtime rt(4);
    auto a = make_node(rt), b = make_node(rt);
    dial(b, DialOpts{a.peer, {a.addr}});
    ASSERT_TRUE(a.harness->wait_for(is<ConnectionEstablished>()));
    ASSERT_TRUE(b.harness->wait_for(is<ConnectionEstablished>()));
    auto first = [](Harness& h) {
        for (const auto& r : h.events())
            if (auto* e = std::get_if<SwarmEvent>(&r))
                if (auto* est = std::get_if<ConnectionEstablished>(e)) return *est;
        throw std::runtime_error("none");
    };
    auto at_a = first(*a.harness), at_b = first(*b.harness);
    EXPECT_EQ(at_a.peer, b.peer);
    EXPECT_EQ(at_b.peer, a.peer);
    EXPECT_FALSE(at_a.opener->outbound());
    EXPECT_TRUE(at_b.opener->outbound());
    for (const auto* e : {&at_a, &at_b}) {
        EXPECT_EQ(e->opener->id(), e->connection);
        EXPECT_EQ(e->opener->peer(), e->peer);
        EXPECT_FALSE(e->opener->is_closed());
    }
    // The dialer's remote address is the one it dialled; the listener's is the sender's.
    EXPECT_EQ(multiaddr::try_to_tcp_addr(at_b.opener->remote_addr()),
              multiaddr::try_to_tcp_addr(a.addr));
    EXPECT_EQ(multiaddr::try_to_tcp_addr(at_a.opener->remote_addr())->ip.to_string(), "127.0.0.1");
    const std::size_t count =
        a.harness->on_swarm([](Swarm<Recorder>& s) { return s.core().connection_count(); });
    EXPECT_EQ(count, 1u);
}

TEST(Swarm, PeerConditionRefusesASecondDialWhileConnectedOrDialing) {
    Runtime rt(4);
    auto a = make_node(rt), b = make_node(rt);
    // Two dials in one go: the second finds the first under way.
    b.harness->on_swarm([&](Swarm<Recorder>& s) {
        s.dial(DialOpts{a.peer, {a.addr}});
        s.dial(DialOpts{a.peer, {a.addr}});
        return 0;
    });
    ASSERT_TRUE(b.harness->wait_for(is<ConnectionEstablished>()));
    ASSERT_TRUE(b.harness->wait_for(is<DialFailure>()));
    // Connected now: refused again; a dial that ignores the condition goes through.
    dial(b, DialOpts{a.peer, {a.addr}});
    EXPECT_TRUE(b.harness->wait_count(is<DialFailure>(), 2));
    dial(b, DialOpts{a.peer, {a.addr}, PeerCondition::always});
    EXPECT_TRUE(b.harness->wait_count(is<ConnectionEstablished>(), 2));
    EXPECT_EQ(b.harness->count(is<ConnectionEstablished>()), 2u);
}

TEST(Swarm, ADialTriesEveryAddressAndFailsWithAllTheirErrors) {
    Runtime rt(4);
    auto a = make_node(rt), b = make_node(rt);
    // Ports nobody listens on (bound then closed), then the real one.
    std::vector<multiaddr::Multiaddr> addrs;
    for (int i = 0; i < 10; ++i) {
        asio::io_context io;
        asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
        addrs.push_back(multiaddr::from_tcp_addr(
            {acc.local_endpoint().address(), acc.local_endpoint().port()}));
    }
    auto dead = addrs;
    addrs.push_back(a.addr);
    dial(b, DialOpts{a.peer, addrs});
    EXPECT_TRUE(b.harness->wait_for(is<ConnectionEstablished>()));

    auto c = make_node(rt);
    dial(c, DialOpts{a.peer, dead});
    ASSERT_TRUE(c.harness->wait_for(is<DialFailure>()));
    for (const auto& r : c.harness->events()) {
        auto* f = std::get_if<DialFailure>(&std::get<SwarmEvent>(r));
        ASSERT_NE(f, nullptr);
        for (const auto& d : dead)
            EXPECT_NE(f->error.find(d.to_string()), std::string::npos) << f->error;
    }
    // A dial without any address fails at once, as does one to ourselves.
    dial(c, DialOpts{b.peer, {}});
    dial(c, DialOpts{c.peer, {a.addr}});
    EXPECT_TRUE(c.harness->wait_count(is<DialFailure>(), 3));
}

TEST(Swarm, InboundStreamsReachTheBehaviourByProtocol) {
    Runtime rt(4);
    auto a = make_node(rt), b = make_node(rt);
    dial(b, DialOpts{a.peer, {a.addr}});
    ASSERT_TRUE(b.harness->wait_for(is<ConnectionEstablished>()));
    StreamOpenerPtr conn;
    for (const auto& r : b.harness->events())
        if (auto* e = std::get_if<ConnectionEstablished>(&std::get<SwarmEvent>(r)))
            conn = e->opener;
    auto opened = rt.run(conn->open_protocol(kTestProtocol));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    auto refused = rt.run(conn->open_protocol("/not/served/1.0.0"));
    EXPECT_FALSE(refused.has_value());
    // From a preference list, the first the peer serves.
    const std::vector<std::string> preferred{"/not/served/1.0.0", kTestProtocol};
    auto fallback = rt.run(conn->open(preferred));
    ASSERT_TRUE(fallback.has_value()) << fallback.error().message;
    EXPECT_EQ(fallback->protocol, kTestProtocol);
    EXPECT_TRUE(a.harness->wait_count(
        [](const Recorded& r) {
            auto* s = std::get_if<StreamArrived>(&r);
            return s && s->protocol == kTestProtocol;
        },
        2));
    EXPECT_EQ(a.harness->count(
                  [](const Recorded& r) { return std::holds_alternative<StreamArrived>(r); }),
              2u);

    // Once the connection is gone, the opener says so and opens nothing. (The session
    // counts as ended when its writer has stopped, which may come a moment after the
    // swarm hears the connection end.)
    b.harness->on_swarm([&](Swarm<Recorder>& s) { return s.core().close_connection(conn->id()); });
    ASSERT_TRUE(b.harness->wait_for(is<ConnectionClosed>()));
    EXPECT_TRUE(networking::testing::wait_until([&] { return conn->is_closed(); }, 2s));
    EXPECT_FALSE(rt.run(conn->open_protocol(kTestProtocol)).has_value());
}

TEST(Swarm, ConnectionNoBehaviourKeepsAliveClosesAfterTheIdleTimeout) {
    Runtime rt(4);
    SwarmConfig quick;
    quick.idle_connection_timeout = 300ms;
    auto a = make_node(rt, /*keep_alive=*/false, quick), b = make_node(rt, /*keep_alive=*/true);
    dial(b, DialOpts{a.peer, {a.addr}});
    ASSERT_TRUE(b.harness->wait_for(is<ConnectionEstablished>()));
    ASSERT_TRUE(a.harness->wait_for(is<ConnectionClosed>(), 5s));
    ASSERT_TRUE(b.harness->wait_for(is<ConnectionClosed>(), 5s));
    for (const auto& r : b.harness->events())
        if (auto* c = std::get_if<ConnectionClosed>(&std::get<SwarmEvent>(r))) {
            EXPECT_EQ(c->peer, a.peer);
            EXPECT_TRUE(c->outbound);
            EXPECT_EQ(c->remaining_established, 0u);
        }

    // Kept alive on both sides: still open well past the timeout.
    SwarmConfig also_quick = quick;
    auto c = make_node(rt, true, also_quick), d = make_node(rt, true, also_quick);
    dial(d, DialOpts{c.peer, {c.addr}});
    ASSERT_TRUE(d.harness->wait_for(is<ConnectionEstablished>()));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(d.harness->count(is<ConnectionClosed>()), 0u);
}

TEST(Swarm, WildcardListenerReportsOneAddressPerInterfaceAddress) {
    Runtime rt(2);
    auto transport = transport::tcp_transport_with_key(crypto::Ed25519Keypair::generate(),
                                                       crypto::preshared_key_for("swarm-test"));
    auto core = SwarmCore::create(rt.executor(), transport);
    auto bound = core->listen_on(*multiaddr::Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
    ASSERT_TRUE(bound.has_value());
    const auto port = multiaddr::try_to_tcp_addr(*bound)->port;
    EXPECT_NE(port, 0);
    auto addrs = core->listen_addresses();
    const auto ips = local_interface_addresses(false);
    ASSERT_EQ(addrs.size(), ips.size());
    bool loopback = false;
    for (const auto& a : addrs) {
        auto tcp = multiaddr::try_to_tcp_addr(a);
        ASSERT_TRUE(tcp.has_value());
        EXPECT_EQ(tcp->port, port);
        loopback |= tcp->ip.to_string() == "127.0.0.1";
    }
    EXPECT_TRUE(loopback);
    // A refused form and an address in use.
    EXPECT_FALSE(
        core->listen_on(*multiaddr::Multiaddr::parse("/dns4/localhost/tcp/0")).has_value());
    auto again =
        core->listen_on(*multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)));
    EXPECT_FALSE(again.has_value());
    asio::post(core->executor(), [core] { core->shutdown(); });
}

TEST(Swarm, DroppingTheSwarmClosesItsConnections) {
    Runtime rt(4);
    auto a = make_node(rt), b = make_node(rt);
    dial(b, DialOpts{a.peer, {a.addr}});
    ASSERT_TRUE(a.harness->wait_for(is<ConnectionEstablished>()));
    b.harness->stop();
    b.harness.reset();
    b.core.reset();
    EXPECT_TRUE(a.harness->wait_for(is<ConnectionClosed>(), 5s));
}

}  // namespace

// Silent connections that never finish their handshake hold an upgrade each; past the
// cap the listener closes new ones at once, and once the silent ones go, a real peer
// connects.
TEST(Swarm, UpgradesInFlightAreCappedAndTheListenerKeepsServing) {
    Runtime rt(4);
    auto a = make_node(rt), b = make_node(rt);
    const auto target = *multiaddr::try_to_tcp_addr(a.addr);
    const asio::ip::tcp::endpoint endpoint(target.ip, target.port);
    boost::asio::io_context client;
    std::vector<asio::ip::tcp::socket> silent;
    for (std::size_t i = 0; i < transport::kMaxPendingUpgrades; ++i) {
        silent.emplace_back(client).connect(endpoint);
    }
    // Each accepted one is now in its upgrade; the next is closed without one.
    std::this_thread::sleep_for(500ms);
    asio::ip::tcp::socket excess(client);
    excess.connect(endpoint);
    std::array<char, 64> buf{};
    boost::system::error_code ec;
    std::size_t got = 0;
    // The listener sends its pnet nonce to connections it upgrades; an excess one reads
    // end of stream instead (or a reset).
    for (;;) {
        got += excess.read_some(asio::buffer(buf), ec);
        if (ec) break;
    }
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_EQ(got, 0u);
    // The silent ones were admitted: each got the listener's nonce.
    silent.front().read_some(asio::buffer(buf), ec);
    EXPECT_FALSE(ec) << ec.message();

    silent.clear();  // their upgrades fail at once
    dial(b, DialOpts{a.peer, {a.addr}});
    EXPECT_TRUE(b.harness->wait_for(is<ConnectionEstablished>()));
}

// Notices from many threads at once: however they ride on each other, the waiting task
// always wakes to find the last of them already done (none is lost), and a busy burst
// wakes it far fewer times than there were notices.
TEST(Notifier, NoNoticeIsLostWhenNoticesRideOnEachOther) {
    Runtime rt(4);
    auto strand = boost::asio::make_strand(rt.context());
    auto notifier = std::make_shared<Notifier>(strand);
    constexpr int kThreads = 4, kPerThread = 20'000;
    std::atomic<int> done{0};
    std::atomic<bool> go{false};
    auto waiter = boost::asio::co_spawn(
        strand,
        [](std::shared_ptr<Notifier> n, std::atomic<int>& done) -> asio::awaitable<int> {
            int wakes = 0;
            // No deadline: a lost notice leaves this waiting for good and the test fails
            // on the timeout below.
            while (done.load() < kThreads * kPerThread) {
                co_await n->wait(std::nullopt);
                ++wakes;
            }
            co_return wakes;
        }(notifier, done),
        boost::asio::use_future);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < kPerThread; ++i) {
                done.fetch_add(1);
                notifier->notify();
            }
        });
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready) << "a notice was lost";
    const int wakes = waiter.get();
    EXPECT_GE(wakes, 1);
    EXPECT_LT(wakes, kThreads * kPerThread);
}
