// Our mDNS service in network namespaces joined by veth pairs: each instance runs as
// its own process (tavix-mdns) inside a namespace this test makes.

#include "networking/discovery/mdns/announcement_limiter.h"
#include "networking/discovery/mdns/peer_table.h"
#include "networking/testing/namespaces.h"

#include <gtest/gtest.h>

#include <thread>

namespace networking::discovery::mdns {
namespace {

using namespace std::chrono_literals;
using networking::testing::json_string;
using networking::testing::NamespacedProcess;
using networking::testing::Namespaces;

NamespacedProcess run_service(const Namespaces& ns, const std::string& name,
                              std::vector<std::string> args) {
    std::vector<std::string> argv = {TAVIX_MDNS_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return NamespacedProcess(ns.name(name), argv);
}

std::string started_peer(NamespacedProcess& p) {
    auto line = p.wait_for(
        [](const std::string& l) { return l.find("\"started\"") != std::string::npos; }, 10s);
    return line ? json_string(*line, "peer") : std::string{};
}

// The address `watcher` reported for `peer`, or empty if none within the timeout.
std::string discovered(NamespacedProcess& watcher, const std::string& peer,
                       std::chrono::milliseconds timeout = 10s) {
    auto line = watcher.wait_for(
        [&](const std::string& l) {
            return l.find("\"discovered\"") != std::string::npos && json_string(l, "peer") == peer;
        },
        timeout);
    return line ? json_string(*line, "addr") : std::string{};
}

TEST(Namespaces, TwoServicesFindEachOther) {
    Namespaces ns("tmd");
    for (const char* n : {"a", "b"})
        if (auto why = ns.add(n); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ns.link("a", "10.81.0.1/24", "b", "10.81.0.2/24"); !why.empty())
        GTEST_SKIP() << why;

    // A runs its service on a strand of a four-thread io_context (the TSan build checks it).
    auto a = run_service(ns, "a", {"--listen", "/ip4/0.0.0.0/tcp/4001", "--threads", "4"});
    auto b = run_service(
        ns, "b", {"--listen", "/ip4/127.0.0.1/tcp/5001", "--listen", "/ip4/10.81.0.2/tcp/5001"});
    const std::string a_id = started_peer(a), b_id = started_peer(b);
    ASSERT_FALSE(a_id.empty());
    ASSERT_FALSE(b_id.empty());

    // Each sees the other at the sender's own address on the link: A's wildcard and
    // B's loopback address both come out as the veth address.
    EXPECT_EQ(discovered(a, b_id), "/ip4/10.81.0.2/tcp/5001/p2p/" + b_id);
    EXPECT_EQ(discovered(b, a_id), "/ip4/10.81.0.1/tcp/4001/p2p/" + a_id);
    // Nobody reports itself.
    EXPECT_EQ(discovered(a, a_id, 500ms), "");
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

TEST(Namespaces, AddressAddedAfterStartIsAnnounced) {
    Namespaces ns("tmn");
    for (const char* n : {"a", "b"})
        if (auto why = ns.add(n); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ns.link("a", "10.82.0.1/24", "b", ""); !why.empty()) GTEST_SKIP() << why;

    auto a = run_service(ns, "a", {"--listen", "/ip4/0.0.0.0/tcp/4001"});
    auto b = run_service(ns, "b", {"--listen", "/ip4/0.0.0.0/tcp/5001"});
    const std::string a_id = started_peer(a), b_id = started_peer(b);
    ASSERT_FALSE(b_id.empty());
    // B has no IPv4 address yet: nothing to find either way.
    EXPECT_EQ(discovered(a, b_id, 1500ms), "");

    ASSERT_EQ(networking::testing::shell("ip -n " + ns.name("b") + " addr add 10.82.0.2/24 dev " +
                                         ns.device("b", "a")),
              0);
    EXPECT_EQ(discovered(a, b_id), "/ip4/10.82.0.2/tcp/5001/p2p/" + b_id);
    EXPECT_EQ(discovered(b, a_id), "/ip4/10.82.0.1/tcp/4001/p2p/" + a_id);
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

TEST(Namespaces, FloodFromAnotherHostDoesNotHideARealPeer) {
    // B sits between A (a real peer) and C (a host announcing thousands of made-up
    // peers and malformed packets).
    Namespaces ns("tmf");
    for (const char* n : {"a", "b", "c"})
        if (auto why = ns.add(n); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ns.link("a", "10.83.0.1/24", "b", "10.83.0.2/24"); !why.empty())
        GTEST_SKIP() << why;
    if (auto why = ns.link("c", "10.84.0.1/24", "b", "10.84.0.2/24"); !why.empty())
        GTEST_SKIP() << why;

    auto b = run_service(ns, "b", {"--listen", "/ip4/0.0.0.0/tcp/5001", "--threads", "4"});
    auto c = run_service(ns, "c", {"--flood", "3000"});
    ASSERT_FALSE(started_peer(b).empty());
    ASSERT_TRUE(c.wait_for(
        [](const std::string& l) { return l.find("\"flooded\"") != std::string::npos; }, 60s))
        << "the flood did not finish";

    auto a = run_service(ns, "a", {"--listen", "/ip4/0.0.0.0/tcp/4001"});
    const std::string a_id = started_peer(a);
    EXPECT_EQ(discovered(b, a_id), "/ip4/10.83.0.1/tcp/4001/p2p/" + a_id);

    // B's table holds A and what C's address was let in: its own burst of new peers
    // (made-up ones and C's own service, which shares C's address) and nothing more,
    // the flood being over long before C's share refills.
    EXPECT_EQ(b.stop(), 0);
    auto table = b.wait_for(
        [](const std::string& l) { return l.find("\"table\"") != std::string::npos; }, 5s);
    ASSERT_TRUE(table);
    const auto peers = std::stoul(table->substr(table->find("\"peers\":") + 8));
    EXPECT_LE(peers, 1 + kPerSourceBurst + 1);
    EXPECT_GE(peers, kPerSourceBurst) << "the flood never reached B: " << *table;
}

}  // namespace
}  // namespace networking::discovery::mdns
