#include "networking/data_plane/zenoh_session.h"

#include "networking/testing/bytes.h"
#include "networking/testing/zenoh_support.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/types.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <set>

namespace {

using namespace networking;
using namespace networking::data_plane;
using namespace networking::testing;

constexpr std::string_view kTarget = "networking::zenoh_session";
// What one drop into a full queue logs: the text users grep for, then the count.
constexpr std::string_view kQueueFull =
    "zenoh data-plane inbound buffer full; dropping a chunk (1 dropped since the last report)";

ZenohConfig listening() {
    return {{"tls/127.0.0.1:0"}, {}, std::nullopt, false};
}
ZenohConfig connecting_to(const std::string& locator) {
    return {{}, {locator}, std::nullopt, false};
}

class ZenohSessionTest : public ::testing::Test {
  protected:
    ZenohSession::Pointer open(ZenohConfig config, DataPlaneTrust trust) {
        auto session =
            runtime.run(ZenohSession::open_with_trust(std::move(config), std::move(trust)));
        if (!session) throw std::runtime_error(session.error().message);
        return *session;
    }
    // A listening member and a member connected to it, both of cluster `fill`.
    std::pair<ZenohSession::Pointer, ZenohSession::Pointer> pair_of(std::uint8_t fill) {
        auto a = open(listening(), trust_for(fill));
        auto b = open(connecting_to(a->listen_addresses().at(0)), trust_for(fill));
        return {a, b};
    }
    void subscribe(ZenohSession& s, const std::string& topic) {
        auto ok = runtime.run(s.subscribe(topic));
        ASSERT_TRUE(ok) << ok.error().message;
    }
    void publish(ZenohSession& s, const std::string& topic, std::vector<std::uint8_t> data) {
        auto ok = runtime.run(s.publish(topic, std::move(data)));
        ASSERT_TRUE(ok) << ok.error().message;
    }
    // Both ways at once, then read back in order.
    void exchange(ZenohSession& a, ZenohSession& b,
                  const std::vector<std::vector<std::uint8_t>>& payloads) {
        for (const auto& payload : payloads) {
            publish(b, "to-a", payload);
            publish(a, "to-b", payload);
        }
        for (const auto& payload : payloads) {
            const auto at_a = recv(a);
            EXPECT_EQ(at_a.topic, "to-a");
            EXPECT_TRUE(at_a.data == payload)
                << "size " << at_a.data.size() << " vs " << payload.size();
            const auto at_b = recv(b);
            EXPECT_EQ(at_b.topic, "to-b");
            EXPECT_TRUE(at_b.data == payload)
                << "size " << at_b.data.size() << " vs " << payload.size();
        }
    }

    // Two members of one cluster, one listening and one connecting, each subscribed to
    // its own topic with routes in place; then `payloads` cross both ways at once.
    void exchange_between_members(const std::vector<std::vector<std::uint8_t>>& payloads) {
        auto a = open(listening(), trust_for(1));
        EXPECT_EQ(a->connected_peer_count(), 0u);
        auto b = open(connecting_to(a->listen_addresses().at(0)), trust_for(1));
        ASSERT_TRUE(wait_until(
            [&] { return a->connected_peer_count() == 1 && b->connected_peer_count() == 1; }));
        subscribe(*a, "to-a");
        subscribe(*b, "to-b");
        establish(runtime, *b, *a, "to-a");
        establish(runtime, *a, *b, "to-b");

        exchange(*a, *b, payloads);
        EXPECT_EQ(a->connected_peer_count(), 1u);
        EXPECT_EQ(b->connected_peer_count(), 1u);
    }

    InboundPair recv(ZenohSession& s) {
        auto pair = runtime.run(s.recv());
        if (!pair) throw std::runtime_error("queue closed");
        return std::move(*pair);
    }

    Runtime runtime;  // outlives every session a test opens
};

TEST(ConnectedPeers, EveryLinkOfAPeerMustCarryTheMemberName) {
    const std::string m = "tavix-dataplane-x.invalid";
    struct Case {
        std::vector<LinkView> links;
        std::size_t expected;
    };
    const Case cases[] = {
        {{}, 0},
        {{{"p1", m}}, 1},
        {{{"p1", m}, {"p1", m}}, 1},  // two links, one peer
        {{{"p1", m}, {"p2", m}}, 2},
        {{{"p1", "other.invalid"}}, 0},
        {{{"p1", std::nullopt}}, 0},
        {{{"p1", m}, {"p1", "other.invalid"}}, 0},  // one foreign link spoils the peer
        {{{"p1", std::nullopt}, {"p1", m}}, 0},
        {{{"p1", m + "x"}, {"p2", m}}, 1},  // byte-for-byte, no prefixes
    };
    for (const Case& c : cases) EXPECT_EQ(count_member_peers(c.links, m), c.expected);
}

TEST_F(ZenohSessionTest, OpenRejectsNonTlsEndpointsBeforeTouchingTheNetwork) {
    auto session = runtime.run(ZenohSession::open_with_trust(
        {{"tls/127.0.0.1:0"}, {"tcp/127.0.0.1:7447"}, std::nullopt, false}, trust_for(1)));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message,
              R"(zenoh data-plane endpoint "tcp/127.0.0.1:7447" must use the tls/ transport)");
}

TEST_F(ZenohSessionTest, OpenFailuresAreReportedWithoutKeyMaterial) {
    auto a = open(listening(), trust_for(1));
    // The port is taken by the first session.
    auto taken = runtime.run(ZenohSession::open_with_trust(
        {{a->listen_addresses().at(0)}, {}, std::nullopt, false}, trust_for(1)));
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().message.starts_with("zenoh open: ")) << taken.error().message;

    auto broken = trust_for(1);
    const std::string junk_key =
        "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5IGF0IGFsbA==\n-----END PRIVATE KEY-----\n";
    broken.member_key_pem = SecretString(junk_key);
    auto bad = runtime.run(ZenohSession::open_with_trust(listening(), std::move(broken)));
    ASSERT_FALSE(bad);
    const std::string& message = bad.error().message;
    EXPECT_TRUE(message.starts_with("zenoh open: ")) << message;
    EXPECT_EQ(message.find("bm90IGEga2V5IGF0IGFsbA"), std::string::npos) << message;
    EXPECT_EQ(message.find("LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCmJtOTBJ"), std::string::npos)
        << message;
}

TEST_F(ZenohSessionTest, AloneItListensOnTheChosenPortAndCountsNoPeers) {
    auto a = open(listening(), trust_for(1));
    const auto addresses = a->listen_addresses();
    ASSERT_EQ(addresses.size(), 1u);
    ASSERT_TRUE(addresses[0].starts_with("tls/127.0.0.1:")) << addresses[0];
    EXPECT_GT(std::stoi(addresses[0].substr(std::string("tls/127.0.0.1:").size())), 0);
    EXPECT_EQ(a->connected_peer_count(), 0u);
    EXPECT_FALSE(a->scouting_address().has_value());
}

TEST_F(ZenohSessionTest, MembersExchangeSamplesBothWaysByteForByte) {
    exchange_between_members({{}, bytes("hello"), random_bytes(1000, 1), random_bytes(30000, 2)});
}

// Payloads beyond one batch travel as fragments, and with samples crossing both ways
// the link reads and writes at the same time for a while. A link that lets the two
// sides of one TLS connection race breaks the record stream and loses what is queued.
TEST_F(ZenohSessionTest, MembersExchangeLargeSamplesBothWays) {
    std::vector<std::vector<std::uint8_t>> payloads{random_bytes(1 << 16, 1),
                                                    random_bytes(4 << 20, 2)};
    for (unsigned i = 0; i < 16; ++i) payloads.push_back(random_bytes(256 << 10, 10 + i));
    exchange_between_members(payloads);
}

// Reads `to` until `marker` arrives (publishing it from `from` every 200 ms until it
// does) and returns the payloads that came before it. Extra markers may stay queued.
std::vector<std::string> read_until_marker(Runtime& runtime, ZenohSession& from, ZenohSession& to,
                                           const std::string& topic, const std::string& marker) {
    std::vector<std::string> before;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto next = runtime.start(to.recv());
    while (std::chrono::steady_clock::now() < deadline) {
        if (next.wait_for(200ms) != std::future_status::ready) {
            auto sent = runtime.run(from.publish(topic, bytes(marker)));
            if (!sent) throw std::runtime_error(sent.error().message);
            continue;
        }
        auto pair = next.get();
        if (!pair) throw std::runtime_error("queue closed");
        if (text(pair->data) == marker) return before;
        before.push_back(text(pair->data));
        next = runtime.start(to.recv());
    }
    throw std::runtime_error("marker never arrived on " + topic);
}

TEST_F(ZenohSessionTest, AnotherClusterNeverDeliversAndIsNeverCounted) {
    auto [a, member] = pair_of(1);
    auto stranger = open(connecting_to(a->listen_addresses().at(0)), trust_for(2));
    subscribe(*a, "to-a");
    subscribe(*member, "to-member");
    subscribe(*stranger, "to-member");
    auto at_stranger = runtime.start(stranger->recv());

    // The stranger keeps dialling a in the background while everyone publishes.
    for (int round = 0; round < 20; ++round) {
        publish(*stranger, "to-a", bytes("stranger"));
        publish(*member, "to-a", bytes("member"));
        publish(*a, "to-member", bytes("from-a"));
        std::this_thread::sleep_for(50ms);
    }
    for (const auto& payload : read_until_marker(runtime, *member, *a, "to-a", "end")) {
        EXPECT_EQ(payload, "member");
    }
    for (const auto& payload : read_until_marker(runtime, *a, *member, "to-member", "end")) {
        EXPECT_EQ(payload, "from-a");
    }
    EXPECT_TRUE(wait_until([&] { return a->connected_peer_count() == 1; }));
    EXPECT_EQ(stranger->connected_peer_count(), 0u);
    // The stranger's own local sample is the first thing it ever receives.
    publish(*stranger, "to-member", bytes("local"));
    ASSERT_EQ(at_stranger.wait_for(10s), std::future_status::ready);
    auto first = at_stranger.get();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(text(first->data), "local");
}

TEST_F(ZenohSessionTest, PeerWithAnotherCommonNameIsNotCounted) {
    // This session expects a member name the others' certificates do not carry.
    auto odd = trust_for(1);
    odd.member_name = "someone-else.invalid";
    auto a = open(listening(), std::move(odd));
    auto b = open(connecting_to(a->listen_addresses().at(0)), trust_for(1));
    auto c = open(connecting_to(a->listen_addresses().at(0)), trust_for(1));
    // b and c do see a and each other as members: a's certificate is a real member's.
    ASSERT_TRUE(wait_until([&] { return b->connected_peer_count() >= 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(a->connected_peer_count(), 0u);
}

TEST_F(ZenohSessionTest, FullQueueDropsTheNewestAndKeepsTheRestInOrder) {
    auto& sink = log_capture();
    auto [a, b] = pair_of(1);
    subscribe(*a, "flood");
    subscribe(*a, "flood");  // a second subscription changes nothing
    establish(runtime, *b, *a, "flood");

    const std::size_t before = sink.count(kTarget, kQueueFull);
    for (std::size_t i = 0; i <= INBOUND_QUEUE_CAPACITY; ++i) {
        publish(*b, "flood", bytes(std::to_string(i)));
    }
    ASSERT_TRUE(wait_until([&] { return sink.count(kTarget, kQueueFull) == before + 1; }));
    for (std::size_t i = 0; i < INBOUND_QUEUE_CAPACITY; ++i) {
        const auto pair = recv(*a);
        ASSERT_EQ(text(pair.data), std::to_string(i));
    }
    // The dropped one is gone: the next pair is what comes after it.
    publish(*b, "flood", bytes("after"));
    EXPECT_EQ(text(recv(*a).data), "after");
    EXPECT_EQ(sink.count(kTarget, kQueueFull), before + 1);
}

TEST_F(ZenohSessionTest, ConcurrentFirstUsesOfATopicLeaveOneSubscriberAndPublisher) {
    auto [a, b] = pair_of(1);
    std::vector<std::future<Result<void>>> racing;
    for (int i = 0; i < 8; ++i) racing.push_back(runtime.start(a->subscribe("race")));
    for (auto& r : racing) ASSERT_TRUE(r.get());
    establish(runtime, *b, *a, "race");

    racing.clear();
    for (int i = 0; i < 8; ++i) {
        racing.push_back(runtime.start(b->publish("race", bytes("n" + std::to_string(i)))));
    }
    for (auto& r : racing) ASSERT_TRUE(r.get());
    publish(*b, "race", bytes("end"));
    // Exactly one copy of each sample: a duplicate subscriber would enqueue two.
    std::multiset<std::string> seen;
    for (auto pair = recv(*a); text(pair.data) != "end"; pair = recv(*a)) {
        seen.insert(text(pair.data));
    }
    EXPECT_EQ(seen.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(seen.count("n" + std::to_string(i)), 1u);
}

#ifdef ZENOH_MEMBER_PEER
// A member that stops reading (here frozen with SIGSTOP) fills its link until puts
// have to wait for room. Zenoh gives up on such a link after a bounded wait, so every
// publish returns, and the frozen member stops counting.
TEST_F(ZenohSessionTest, AFrozenMemberCannotHoldPublishesForever) {
    FILE* out = ::popen(ZENOH_MEMBER_PEER " 1", "r");
    ASSERT_NE(out, nullptr);
    pid_t pid = -1;
    struct Reap {
        FILE* out;
        pid_t& pid;
        ~Reap() {
            if (pid > 0) ::kill(pid, SIGKILL);  // also ends a stopped process
            ::pclose(out);
        }
    } reap{out, pid};
    auto line = [out]() -> std::string {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, out) == nullptr) return {};
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    const std::string pid_line = line();
    ASSERT_TRUE(pid_line.starts_with("pid ")) << pid_line;
    pid = std::stoi(pid_line.substr(4));
    const std::string listening = line();
    ASSERT_TRUE(listening.starts_with("listening ")) << listening;

    auto a = open(connecting_to(listening.substr(10)), trust_for(1));
    ASSERT_TRUE(wait_until([&] { return a->connected_peer_count() == 1; }));
    std::atomic<bool> heard{false};
    std::thread prober([&] {
        while (!heard) {
            (void)runtime.run(a->publish("frozen", bytes("probe")));
            std::this_thread::sleep_for(100ms);
        }
    });
    const std::string first = line();
    heard = true;
    prober.join();
    ASSERT_EQ(first, "heard");

    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // Far more than the socket buffers and Zenoh's queues hold.
    const auto payload = random_bytes(1 << 20, 7);
    for (int i = 0; i < 256 && a->connected_peer_count() > 0; ++i) {
        auto done = runtime.start(a->publish("frozen", payload));
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "publish " << i << " held";
        (void)done.get();  // accepted or refused, but not held
    }
    EXPECT_TRUE(wait_until([&] { return a->connected_peer_count() == 0; }, 30s));
}
#endif

TEST_F(ZenohSessionTest, InvalidKeyExpressionsFailAndStoreNothing) {
    auto [a, b] = pair_of(1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto published = runtime.run(a->publish("bad//key", bytes("x")));
        ASSERT_FALSE(published);
        EXPECT_TRUE(published.error().message.starts_with("declare_publisher bad//key: "))
            << published.error().message;
        auto subscribed = runtime.run(a->subscribe("bad/**/**"));
        ASSERT_FALSE(subscribed);
        EXPECT_TRUE(subscribed.error().message.starts_with("declare_subscriber bad/**/**: "))
            << subscribed.error().message;
    }
    subscribe(*b, "good");
    establish(runtime, *a, *b, "good");
    publish(*a, "good", bytes("works"));
    EXPECT_EQ(text(recv(*b).data), "works");
}

}  // namespace
