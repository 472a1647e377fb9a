// Discovery nodes in network namespaces of the test's own, joined by veth pairs: they
// find each other by mDNS alone, report one connection event per connection with the
// remote IP and port, and close a connection to a peer that stops answering pings.
#include "networking/testing/namespaces.h"
#include "networking/testing/runtime.h"
#include "networking/testing/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <sstream>

using namespace networking::testing;
using namespace std::chrono_literals;

namespace {

struct Line {
    std::string kind, peer, ip;
    int port = 0;
};

Line parse(const std::string& text) {
    std::istringstream in(text);
    Line l;
    in >> l.kind >> l.peer >> l.ip >> l.port;
    return l;
}

// One node in a namespace and what it printed.
class DiscoveryNode {
  public:
    DiscoveryNode(const std::string& ns, std::vector<std::string> args = {})
        : process_(make_argv(ns, std::move(args)),
                   {{"TAVIX_LIBP2P_NAMESPACE", "discovery-netns"}}) {
        if (auto first = process_.read_line(10s); first && first->starts_with("peer "))
            id = first->substr(5);
    }
    // Reads lines until `match` holds for one; false on timeout.
    bool wait_for(const std::function<bool(const Line&)>& match,
                  std::chrono::milliseconds timeout = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (const auto& l : lines)
            if (match(l)) return true;
        while (std::chrono::steady_clock::now() < deadline) {
            auto text = process_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!text) return false;
            lines.push_back(parse(*text));
            if (match(lines.back())) return true;
        }
        return false;
    }
    void drain(std::chrono::milliseconds for_how_long) {
        wait_for([](const Line&) { return false; }, for_how_long);
    }
    std::size_t count(const std::string& kind, const std::string& peer) const {
        std::size_t n = 0;
        for (const auto& l : lines) n += (l.kind == kind && l.peer == peer) ? 1 : 0;
        return n;
    }
    int pid() const { return process_.pid(); }
    void kill() { process_.terminate(); }

    std::string id;
    std::vector<Line> lines;

  private:
    static std::vector<std::string> make_argv(const std::string& ns,
                                              std::vector<std::string> args) {
        std::vector<std::string> argv{"ip", "netns", "exec", ns, TAVIX_DISCOVERY_NODE};
        for (auto& a : args) argv.push_back(std::move(a));
        return argv;
    }
    Subprocess process_;
};

auto connected_to(const std::string& peer) {
    return [peer](const Line& l) { return l.kind == "connected" && l.peer == peer; };
}
auto closed_from(const std::string& peer) {
    return [peer](const Line& l) { return l.kind == "closed" && l.peer == peer; };
}

TEST(DiscoveryNetns, ThreeHostsFindEachOtherByMdnsAlone) {
    Namespaces ns("dsc3");
    for (auto n : {"a", "b", "c"})
        if (auto why = ns.add(n); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ns.link("a", "10.61.1.1/24", "b", "10.61.1.2/24"); !why.empty())
        GTEST_SKIP() << why;
    if (auto why = ns.link("a", "10.61.2.1/24", "c", "10.61.2.2/24"); !why.empty())
        GTEST_SKIP() << why;
    if (auto why = ns.link("b", "10.61.3.1/24", "c", "10.61.3.2/24"); !why.empty())
        GTEST_SKIP() << why;
    DiscoveryNode a(ns.name("a")), b(ns.name("b")), c(ns.name("c"));
    ASSERT_FALSE(a.id.empty());
    EXPECT_TRUE(a.wait_for(connected_to(b.id)));
    EXPECT_TRUE(a.wait_for(connected_to(c.id)));
    EXPECT_TRUE(b.wait_for(connected_to(a.id)));
    EXPECT_TRUE(b.wait_for(connected_to(c.id)));
    EXPECT_TRUE(c.wait_for(connected_to(a.id)));
    EXPECT_TRUE(c.wait_for(connected_to(b.id)));
    // Each event names a remote endpoint on the link between the two.
    for (const auto& l : a.lines) {
        if (l.kind != "connected") continue;
        EXPECT_TRUE(l.ip.starts_with("10.61.")) << l.ip;
        EXPECT_GT(l.port, 0);
    }
}

TEST(DiscoveryNetns, FrozenPeerIsDisconnectedAfterMissedPingsAndRediscoveredWhenBack) {
    Namespaces ns("dscf");
    for (auto n : {"a", "b"})
        if (auto why = ns.add(n); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ns.link("a", "10.62.1.1/24", "b", "10.62.1.2/24"); !why.empty())
        GTEST_SKIP() << why;
    DiscoveryNode a(ns.name("a")), b(ns.name("b"));
    ASSERT_TRUE(a.wait_for(connected_to(b.id)));
    ASSERT_TRUE(b.wait_for(connected_to(a.id)));
    a.drain(1s);
    const auto connections = a.count("connected", b.id);

    // Frozen: pings time out (5 s each, one every 5 s); the third closes the connection.
    ::kill(b.pid(), SIGSTOP);
    const auto frozen_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(a.wait_for(closed_from(b.id), 40s));
    const auto took = std::chrono::steady_clock::now() - frozen_at;
    EXPECT_GT(took, 9s);  // not before the third failure
    ::kill(b.pid(), SIGCONT);
    // Back: the peer is still known, so the next tick dials it again.
    EXPECT_TRUE(
        a.wait_for([&](const Line&) { return a.count("connected", b.id) > connections; }, 20s));
}

TEST(DiscoveryNetns, BootstrapAddressIsNotRedialledWhileThatEndpointIsConnected) {
    Namespaces ns("dscb");
    for (auto n : {"a", "b"})
        if (auto why = ns.add(n); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ns.link("a", "10.63.1.1/24", "b", "10.63.1.2/24"); !why.empty())
        GTEST_SKIP() << why;
    DiscoveryNode b(ns.name("b"), {"4077"});
    DiscoveryNode a(ns.name("a"), {"0", "/ip4/10.63.1.2/tcp/4077", "/dns4/nowhere.invalid/tcp/1"});
    auto at_bootstrap = [&](const Line& l) {
        return l.kind == "connected" && l.ip == "10.63.1.2" && l.port == 4077;
    };
    EXPECT_TRUE(a.wait_for(at_bootstrap, 15s));
    // Connected at exactly that endpoint: not dialled again over the next ticks (mDNS
    // may bring b in the other way too; that is another endpoint). The unresolvable
    // name fails every tick without harm.
    a.drain(12s);
    EXPECT_EQ(std::count_if(a.lines.begin(), a.lines.end(), at_bootstrap), 1);
}

}  // namespace
