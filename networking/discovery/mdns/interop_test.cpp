// mDNS both ways with other libp2p stacks, each in its own namespace with ours in
// another and one veth between them: js-libp2p (@libp2p/mdns, interop/js/mdns.mjs) and
// go-libp2p (its zeroconf-based mdns, interop/go/mdns). Both peers print the same JSON
// lines: "started" with their id and addresses, "discovered" per peer heard of.

#include "networking/testing/namespaces.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace networking::discovery::mdns {
namespace {

using namespace std::chrono_literals;
using networking::testing::json_string;
using networking::testing::NamespacedProcess;
using networking::testing::Namespaces;

// Runs `argv` (in `dir`) in one namespace and our service in another, and checks
// that each discovers the other at its veth address.
void discover_both_ways(const std::string& tag, std::vector<std::string> argv,
                        const std::string& dir) {
    Namespaces ns(tag);
    for (const char* n : {"p", "o"})
        if (auto why = ns.add(n); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ns.link("p", "10.86.0.1/24", "o", "10.86.0.2/24"); !why.empty())
        GTEST_SKIP() << why;
    // js multicasts wherever the routing table says; give it the veth (go does not mind).
    ASSERT_EQ(networking::testing::shell("ip -n " + ns.name("p") + " route add 224.0.0.0/4 dev " +
                                         ns.device("p", "o")),
              0);

    NamespacedProcess other(ns.name("p"), argv, {}, dir);
    auto other_started = other.wait_for(
        [](const std::string& l) { return l.find("\"started\"") != std::string::npos; }, 30s);
    ASSERT_TRUE(other_started) << "the other node did not start";
    const std::string other_id = json_string(*other_started, "peer");
    const auto at = other_started->find("/ip4/10.86.0.1/tcp/");
    ASSERT_NE(at, std::string::npos) << *other_started;
    const std::string other_port =
        other_started->substr(at + 19, other_started->find_first_of("/\"", at + 19) - at - 19);

    NamespacedProcess ours(ns.name("o"), {TAVIX_MDNS_TOOL, "--listen", "/ip4/0.0.0.0/tcp/4001"});
    auto ours_started = ours.wait_for(
        [](const std::string& l) { return l.find("\"started\"") != std::string::npos; }, 10s);
    ASSERT_TRUE(ours_started);
    const std::string our_id = json_string(*ours_started, "peer");

    auto heard_other = ours.wait_for(
        [&](const std::string& l) { return json_string(l, "peer") == other_id; }, 15s);
    ASSERT_TRUE(heard_other) << "we did not discover the other node";
    EXPECT_EQ(json_string(*heard_other, "addr"),
              "/ip4/10.86.0.1/tcp/" + other_port + "/p2p/" + other_id);

    // Neither js nor go rewrites addresses, so they see what we advertised on that
    // interface: the wildcard replaced by our veth address.
    auto heard_us =
        other.wait_for([&](const std::string& l) { return json_string(l, "peer") == our_id; }, 15s);
    ASSERT_TRUE(heard_us) << "the other node did not discover us";
    EXPECT_NE(heard_us->find("/ip4/10.86.0.2/tcp/4001"), std::string::npos) << *heard_us;
}

TEST(Interop, JsAndOursDiscoverEachOther) {
    const std::filesystem::path dir = TAVIX_INTEROP_JS_DIR;
    if (!std::filesystem::exists(dir / "node_modules/@libp2p/mdns"))
        GTEST_SKIP() << "js packages not installed in " << dir
                     << " (scripts/bootstrap installs them)";
    discover_both_ways("tmj", {"node", "mdns.mjs", "1000"}, dir.string());
}

TEST(Interop, GoAndOursDiscoverEachOther) {
    // go reports a peer only once an SRV and an A record resolve it: this is the test of
    // those records in our responses.
    if (!std::filesystem::exists(TAVIX_MDNS_GO_PEER))
        GTEST_SKIP() << "the go-libp2p peer is not built (ninja mdns_go_peer; the first build "
                        "fetches go-libp2p)";
    discover_both_ways("tmg", {TAVIX_MDNS_GO_PEER}, {});
}

}  // namespace
}  // namespace networking::discovery::mdns
