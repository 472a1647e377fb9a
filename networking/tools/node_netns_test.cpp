// Two `tavix-p2p node` processes in two network namespaces of the test's own: they find
// each other by mDNS alone, connect once with the other's IP and port, and exchange
// gossip on all three overlays ("election_messages" twice, once per overlay it travels
// on). A third node keyed for another cluster hears the same mDNS announcements and never
// gets a connection or a message.
#include "networking/testing/netns.h"
#include "networking/testing/subprocess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <tuple>

using networking::testing::NamespacePair;
using networking::testing::Subprocess;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kTopics = {"tavix-netns", "election_messages", "telemetry"};

struct Line {
    std::string kind, a, b, c, d, e;
};

class NodeProcess {
  public:
    NodeProcess(const std::string& ns, const std::string& cluster)
        : process_(argv(ns), {{"TAVIX_LIBP2P_NAMESPACE", cluster}}) {
        if (auto first = process_.read_line(10s); first && first->starts_with("peer "))
            id = first->substr(5);
    }
    // Reads whatever arrives within `d`.
    void drain(std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            auto text = process_.read_line(10ms);
            if (!text) continue;
            std::istringstream in(*text);
            Line l;
            in >> l.kind >> l.a >> l.b >> l.c >> l.d >> l.e;
            lines.push_back(l);
        }
    }
    std::vector<Line> of(const std::string& kind) const {
        std::vector<Line> out;
        for (const auto& l : lines)
            if (l.kind == kind) out.push_back(l);
        return out;
    }

    std::string id;
    std::vector<Line> lines;

  private:
    static std::vector<std::string> argv(const std::string& ns) {
        std::vector<std::string> v{"ip",           "netns", "exec",          ns,
                                   TAVIX_P2P_TOOL, "node",  "--interval-ms", "250"};
        for (const auto& t : kTopics) {
            v.insert(v.end(), {"--subscribe", t, "--publish", t});
        }
        return v;
    }
    Subprocess process_;
};

}  // namespace

TEST(TavixP2pNodeNetns, TwoNodesFindEachOtherAndGossipAnotherClusterNeverConnects) {
    NamespacePair ns("tvnd" + std::to_string(::getpid() % 10000), 78);
    if (auto why = ns.create(); !why.empty()) GTEST_SKIP() << why;

    NodeProcess a(ns.a(), "netns-cluster");
    NodeProcess b(ns.b(), "netns-cluster");
    NodeProcess other(ns.a(), "netns-other-cluster");
    ASSERT_FALSE(a.id.empty());
    ASSERT_FALSE(b.id.empty());
    ASSERT_FALSE(other.id.empty());

    // Long enough for discovery, subscriptions and a dozen publishing rounds each.
    for (int i = 0; i < 40; ++i) {
        a.drain(50ms);
        b.drain(50ms);
        other.drain(50ms);
    }
    // ~6 s in all (3 x 40 x 50 ms).

    // Connected, with the other side's namespace address and a real port. Both sides may
    // dial at the same moment (each hears the other's announcement), so two connections
    // can come up, and the spare one close later; one always stays.
    for (auto [self, peer, peer_ip] :
         {std::tuple{&a, &b, ns.b_ip()}, std::tuple{&b, &a, ns.a_ip()}}) {
        auto connected = self->of("connected");
        ASSERT_FALSE(connected.empty()) << "node " << self->id;
        EXPECT_LE(connected.size(), 2u);
        for (const auto& c : connected) {
            EXPECT_EQ(c.a, peer->id);
            EXPECT_EQ(c.b, peer_ip);
            EXPECT_GT(std::stoi(c.c), 0);
        }
        EXPECT_LT(self->of("disconnected").size(), connected.size());
    }

    // Each published (topic, seq) arrives at the other node once per overlay it is
    // carried on. The last rounds may still be in flight when reading stopped, so only
    // rounds published at least a second before the end are held to the full count.
    for (auto [sender, receiver] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        std::map<std::pair<std::string, std::uint64_t>, int> seen;
        for (const auto& m : receiver->of("message")) {
            EXPECT_EQ(m.a, sender->id) << "a message from a stranger";
            ASSERT_NE(m.d, "-") << "the payload lost its stamp";
            ++seen[{m.b, std::stoull(m.d)}];
        }
        std::map<std::uint64_t, std::string> ok_seqs;  // seq -> topic
        std::uint64_t last_seq = 0;
        for (const auto& p : sender->of("published")) {
            last_seq = std::max<std::uint64_t>(last_seq, std::stoull(p.b));
            if (p.c == "ok") ok_seqs[std::stoull(p.b)] = p.a;
        }
        int settled = 0;
        for (const auto& [key, n] : seen) {
            const int expected = key.first == "election_messages" ? 2 : 1;
            EXPECT_LE(n, expected) << key.first << " " << key.second << " delivered too often";
            // The sender's own line for the newest messages may still be unread when
            // reading stopped; it prints its publishes in order, so only those are unknown.
            if (key.second <= last_seq)
                EXPECT_TRUE(ok_seqs.contains(key.second))
                    << "delivered without a successful publish";
        }
        // Successful publishes of the settled rounds (3 topics a round, 4 rounds a second).
        for (const auto& [seq, topic] : ok_seqs) {
            if (seq + 12 > last_seq) continue;
            const int expected = topic == "election_messages" ? 2 : 1;
            // A publish that only reached the election overlay (the peer's default
            // subscription not yet known) counts once.
            auto it = seen.find({topic, seq});
            ASSERT_NE(it, seen.end()) << topic << " " << seq << " never arrived";
            if (it->second == expected) ++settled;
        }
        EXPECT_GE(settled, 12) << "too few rounds delivered in full";
    }

    // The other cluster: heard the same announcements, got nothing through.
    EXPECT_TRUE(other.of("connected").empty());
    EXPECT_TRUE(other.of("message").empty());
    for (const auto* n : {&a, &b}) {
        for (const auto& c : n->of("connected")) EXPECT_NE(c.a, other.id);
        for (const auto& m : n->of("message")) EXPECT_NE(m.a, other.id);
    }
    // Its publishes found nobody subscribed.
    auto published = other.of("published");
    ASSERT_FALSE(published.empty());
    for (const auto& p : published) EXPECT_EQ(p.c, "InsufficientPeers");
}
