// The node's driver in one process: two nodes over loopback, found through a made-up
// mDNS report, driven the way the Python handle drives them (one task awaiting next()).
#include "networking/control_plane/driver.h"
#include "networking/testing/runtime.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

using namespace networking;
using namespace networking::control_plane;
using networking::testing::Runtime;
using networking::testing::wait_until;
using namespace std::chrono_literals;

namespace {

const auto kKey = crypto::preshared_key_for("driver-test");

struct FakeMdns {
    std::shared_ptr<discovery::mdns::Service::EventHandler> emit =
        std::make_shared<discovery::mdns::Service::EventHandler>();
    discovery::managed::MdnsFactory factory() {
        return [emit = emit](asio::any_io_executor, crypto::PeerId,
                             discovery::mdns::Service::ListenAddresses,
                             discovery::mdns::Service::EventHandler on_event)
                   -> Result<std::shared_ptr<discovery::mdns::Service>> {
            *emit = std::move(on_event);
            return std::shared_ptr<discovery::mdns::Service>{};
        };
    }
};

// One node and the task that pumps its stream (started on demand).
class TestNode {
  public:
    explicit TestNode(Runtime& rt) : rt_(rt) {
        keypair_ = crypto::Ed25519Keypair::generate();
        id = crypto::PeerId::from_public_key(keypair_.public_key());
        auto [tx, rx] = command_channel(rt.executor());
        sender.emplace(std::move(tx));
        SwarmOptions options;
        options.mdns = mdns_.factory();
        options.key = kKey;
        options.listen_ip = "127.0.0.1";
        auto built =
            create_swarm(rt.executor(), keypair_.clone(), std::move(rx), {}, 0, std::move(options));
        EXPECT_TRUE(built.has_value()) << built.error().message;
        stream_ = std::move(*built).into_stream();
        executor_ = stream_->executor();
    }
    ~TestNode() { stop(); }

    void start() {
        asio::co_spawn(executor_, pump(), [this](std::exception_ptr) { done_.set_value(); });
        started_ = true;
    }
    // Drops the command sender; the pump ends once the stream does.
    void release() { sender.reset(); }
    void stop() {
        if (!started_) return;
        release();
        done_.get_future().wait();
        started_ = false;
    }

    template <typename T>
    T ask(std::function<ToSwarm(ReplySender<T>)> make) {
        auto [tx, rx] = reply_channel<T>(rt_.executor());
        EXPECT_TRUE(sender->try_send(make(std::move(tx))));
        auto got = asio::co_spawn(rt_.executor(), rx.receive(), asio::use_future).get();
        EXPECT_TRUE(got.has_value());
        return std::move(*got);
    }
    SubscribeReply subscribe(std::string topic) {
        return ask<SubscribeReply>([&](auto r) { return command::Subscribe{topic, std::move(r)}; });
    }
    bool unsubscribe(std::string topic) {
        return ask<bool>([&](auto r) { return command::Unsubscribe{topic, std::move(r)}; });
    }
    PublishReply publish(std::string topic, std::string text) {
        gossipsub::Bytes data(text.begin(), text.end());
        return ask<PublishReply>([&](auto r) {
            return command::Publish{topic, data, std::move(r)};
        });
    }
    std::vector<std::string> listen_addresses() {
        return ask<std::vector<std::string>>(
            [](auto r) { return command::ListenAddresses{std::move(r)}; });
    }
    void discover(const TestNode& other) {
        auto addr = *multiaddr::Multiaddr::parse(other.listen_addr_for_test());
        asio::post(executor_, [emit = mdns_.emit, peer = other.id, addr] {
            (*emit)(discovery::mdns::Discovered{peer, addr});
        });
    }
    std::string listen_addr_for_test() const { return addr_; }
    void set_listen_addr(std::string a) { addr_ = std::move(a); }

    std::vector<FromSwarm> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    template <typename T>
    std::size_t count(std::function<bool(const T&)> match = [](const T&) { return true; }) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_)
            if (auto* t = std::get_if<T>(&e)) n += match(*t) ? 1 : 0;
        return n;
    }
    bool stream_ended() const { return ended_; }

    crypto::PeerId id =
        crypto::PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
    std::optional<CommandSender> sender;

  private:
    asio::awaitable<void> pump() {
        while (auto e = co_await stream_->next()) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(*e));
        }
        ended_ = true;
        stream_.reset();
    }

    Runtime& rt_;
    crypto::Ed25519Keypair keypair_ = crypto::Ed25519Keypair::generate();
    FakeMdns mdns_;
    std::unique_ptr<EventStream> stream_;
    asio::any_io_executor executor_;
    std::promise<void> done_;
    bool started_ = false;
    std::atomic<bool> ended_ = false;
    std::mutex mutex_;
    std::vector<FromSwarm> events_;
    std::string addr_;
};

// Two started nodes that found and connected to each other.
struct Pair {
    Runtime rt{4};
    TestNode a{rt}, b{rt};
    Pair() {
        a.start();
        b.start();
        b.set_listen_addr(b.listen_addresses().front() + "/p2p/" + b.id.to_base58());
        a.discover(b);
        EXPECT_TRUE(wait_until(
            [&] { return a.count<event::Connected>() == 1 && b.count<event::Connected>() == 1; }));
    }
};

std::string text_of(const gossipsub::Bytes& b) {
    return {b.begin(), b.end()};
}

TEST(Driver, CommandsSentBeforeThePollRunInOrderOnceItStarts) {
    Runtime rt(2);
    TestNode node(rt);
    auto [tx1, rx1] = reply_channel<SubscribeReply>(rt.executor());
    auto [tx2, rx2] = reply_channel<SubscribeReply>(rt.executor());
    auto [tx3, rx3] = reply_channel<bool>(rt.executor());
    ASSERT_TRUE(node.sender->try_send(command::Subscribe{"news", std::move(tx1)}));
    ASSERT_TRUE(node.sender->try_send(command::Subscribe{"news", std::move(tx2)}));
    ASSERT_TRUE(node.sender->try_send(command::Unsubscribe{"news", std::move(tx3)}));
    auto first = asio::co_spawn(rt.executor(), rx1.receive(), asio::use_future);
    // Nobody polls: nothing runs.
    EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout);
    node.start();
    EXPECT_EQ(first.get(), SubscribeReply(true));
    EXPECT_EQ(asio::co_spawn(rt.executor(), rx2.receive(), asio::use_future).get(),
              SubscribeReply(false));
    EXPECT_EQ(asio::co_spawn(rt.executor(), rx3.receive(), asio::use_future).get(),
              std::optional<bool>(true));
}

TEST(Driver, SubscriptionRepliesAndListenAddresses) {
    Runtime rt(2);
    TestNode node(rt);
    node.start();
    EXPECT_EQ(node.subscribe("election_messages"), SubscribeReply(true));
    EXPECT_EQ(node.subscribe("election_messages"), SubscribeReply(false));
    EXPECT_TRUE(node.unsubscribe("election_messages"));
    EXPECT_FALSE(node.unsubscribe("election_messages"));
    EXPECT_EQ(node.subscribe("telemetry"), SubscribeReply(true));
    auto addrs = node.listen_addresses();
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_TRUE(addrs[0].starts_with("/ip4/127.0.0.1/tcp/")) << addrs[0];
    EXPECT_NE(addrs[0], "/ip4/127.0.0.1/tcp/0");
    // Nobody subscribed anywhere: the default instance's no-peers error.
    auto r = node.publish("election_messages", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "InsufficientPeers");
}

TEST(Driver, ConnectedNodesExchangeMessagesPerOverlay) {
    Pair p;
    const auto connected = std::get<event::Connected>(p.a.events().front());
    EXPECT_EQ(connected.peer_id, p.b.id);
    EXPECT_EQ(connected.remote_ip, "127.0.0.1");
    EXPECT_NE(connected.remote_tcp_port, 0);
    for (auto* n : {&p.a, &p.b}) {
        EXPECT_TRUE(n->subscribe("news").value());
        EXPECT_TRUE(n->subscribe("election_messages").value());
        EXPECT_TRUE(n->subscribe("telemetry").value());
    }
    // Publishing waits for the subscriptions to reach the other side.
    auto publish_when_ready = [&](const std::string& topic, const std::string& text) {
        PublishReply r = std::unexpected(gossipsub::PublishError::insufficient_peers());
        EXPECT_TRUE(wait_until([&] { return (r = p.a.publish(topic, text)).has_value(); }))
            << topic;
    };
    publish_when_ready("news", "hello");
    publish_when_ready("telemetry", "cpu");
    auto on = [&](const std::string& topic, std::optional<std::string> text = std::nullopt) {
        return [topic, text](const event::Message& m) {
            return m.topic == topic && (!text || text_of(m.data) == *text);
        };
    };
    // "election_messages" goes out on both overlays; a publish succeeds as soon as one of
    // them knows B's subscription, so vote again until one vote came both ways.
    std::string vote;
    int votes = 0;
    ASSERT_TRUE(wait_until([&] {
        vote = "vote " + std::to_string(++votes);
        (void)p.a.publish("election_messages", vote);
        return wait_until(
            [&] { return p.b.count<event::Message>(on("election_messages", vote)) >= 2; }, 500ms);
    }));
    ASSERT_TRUE(wait_until([&] {
        return p.b.count<event::Message>(on("news")) >= 1 &&
               p.b.count<event::Message>(on("telemetry")) >= 1;
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.b.count<event::Message>(on("news")), 1u);
    EXPECT_EQ(p.b.count<event::Message>(on("election_messages", vote)), 2u);  // once per overlay
    EXPECT_EQ(p.b.count<event::Message>(on("telemetry")), 1u);
    for (const auto& e : p.b.events())
        if (auto* m = std::get_if<event::Message>(&e)) {
            EXPECT_EQ(m->origin, p.a.id);
            if (m->topic == "news") EXPECT_EQ(text_of(m->data), "hello");
        }
    EXPECT_EQ(p.a.count<event::Message>(), 0u);  // a node does not hear itself
}

TEST(Driver, DroppingEverySenderEndsTheStreamAndClosesConnections) {
    Pair p;
    auto [tx, rx] = reply_channel<SubscribeReply>(p.rt.executor());
    ASSERT_TRUE(p.a.sender->try_send(command::Subscribe{"late", std::move(tx)}));
    p.a.release();
    // The command queued before the end still ran.
    EXPECT_EQ(asio::co_spawn(p.rt.executor(), rx.receive(), asio::use_future).get(),
              SubscribeReply(true));
    EXPECT_TRUE(wait_until([&] { return p.a.stream_ended(); }));
    EXPECT_TRUE(wait_until([&] { return p.b.count<event::Disconnected>() == 1; }));
    EXPECT_EQ(std::get<event::Disconnected>(p.b.events().back()).peer_id, p.a.id);
}

TEST(Driver, AMovedFromSenderDoesNotKeepTheStreamGoing) {
    Pair p;
    { CommandSender moved(std::move(*p.a.sender)); }
    // Only the moved-from sender is left, and it is no sender at all.
    EXPECT_TRUE(wait_until([&] { return p.a.stream_ended(); }));
}

TEST(Driver, RefusedListenerFailsWithAnEmptyText) {
    Runtime rt(2);
    asio::ip::tcp::acceptor taken(rt.context(), {asio::ip::address_v4::loopback(), 0});
    auto [tx, rx] = command_channel(rt.executor());
    SwarmOptions options;
    options.mdns = FakeMdns{}.factory();
    options.key = kKey;
    options.listen_ip = "127.0.0.1";
    auto built = create_swarm(rt.executor(), crypto::Ed25519Keypair::generate(), std::move(rx), {},
                              taken.local_endpoint().port(), std::move(options));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message, "");
    EXPECT_EQ(built.error().kind, ErrorKind::io);
}

// An address no TCP listener can take is reported as such, with the address, whether it
// fails to parse or the listener turns it down; only a socket the system refuses is the
// empty text above.
TEST(Driver, UnusableListenAddressesAreUnsupported) {
    struct Case {
        const char* listen_ip;
        const char* message;
    } cases[] = {
        {"::1", "Multiaddr is not supported: /ip4/::1/tcp/4001"},
        {"127.0.0.1/tcp/9", "Multiaddr is not supported: /ip4/127.0.0.1/tcp/9/tcp/4001"},
    };
    Runtime rt(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen_ip);
        auto [tx, rx] = command_channel(rt.executor());
        SwarmOptions options;
        options.mdns = FakeMdns{}.factory();
        options.key = kKey;
        options.listen_ip = c.listen_ip;
        auto built = create_swarm(rt.executor(), crypto::Ed25519Keypair::generate(), std::move(rx),
                                  {}, 4001, std::move(options));
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().message, c.message);
        EXPECT_EQ(built.error().kind, ErrorKind::unsupported);
    }
}

}  // namespace
