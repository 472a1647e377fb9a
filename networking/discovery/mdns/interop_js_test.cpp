// mDNS both ways with js-libp2p (@libp2p/mdns, interop/js/mdns.mjs): the js node in
// one namespace, ours in another, one veth between them.

#include "networking/discovery/mdns/netns_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace networking::discovery::mdns {
namespace {

using namespace std::chrono_literals;
using networking::testing::json_string;
using networking::testing::Namespaces;
using networking::testing::NamespacedProcess;

TEST(InteropJs, JsAndOursDiscoverEachOther) {
    const std::filesystem::path dir = TAVIX_INTEROP_JS_DIR;
    if (!std::filesystem::exists(dir / "node_modules/@libp2p/mdns"))
        GTEST_SKIP() << "js packages not installed in " << dir << " (scripts/bootstrap installs them)";
    Namespaces ns("tmj");
    for (const char* n : {"j", "o"})
        if (auto why = ns.add(n); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ns.link("j", "10.86.0.1/24", "o", "10.86.0.2/24"); !why.empty()) GTEST_SKIP() << why;
    // js multicasts wherever the routing table says; give it the veth.
    ASSERT_EQ(networking::testing::shell("ip -n " + ns.name("j") + " route add 224.0.0.0/4 dev " + ns.device("j", "o")), 0);

    NamespacedProcess js(ns.name("j"), {"node", "mdns.mjs", "1000"}, {}, dir.string());
    auto js_started = js.wait_for([](const std::string& l) { return l.find("\"started\"") != std::string::npos; }, 30s);
    ASSERT_TRUE(js_started) << "the js node did not start";
    const std::string js_id = json_string(*js_started, "peer");
    const auto js_port = js_started->substr(js_started->find("/tcp/") + 5);

    NamespacedProcess ours(ns.name("o"), {TAVIX_MDNS_TOOL, "--listen", "/ip4/0.0.0.0/tcp/4001"});
    auto ours_started = ours.wait_for([](const std::string& l) { return l.find("\"started\"") != std::string::npos; }, 10s);
    ASSERT_TRUE(ours_started);
    const std::string our_id = json_string(*ours_started, "peer");

    // js answers in its answer section with a full-name TXT; we read it and rewrite.
    auto heard_js = ours.wait_for([&](const std::string& l) { return json_string(l, "peer") == js_id; }, 15s);
    ASSERT_TRUE(heard_js) << "we did not discover the js node";
    EXPECT_EQ(json_string(*heard_js, "addr"),
              "/ip4/10.86.0.1/tcp/" + js_port.substr(0, js_port.find('/')) + "/p2p/" + js_id);

    // js reads our additional-section TXT; it does not rewrite, so it sees what we
    // advertised on that interface: the wildcard replaced by our veth address.
    auto heard_us = js.wait_for([&](const std::string& l) { return json_string(l, "peer") == our_id; }, 15s);
    ASSERT_TRUE(heard_us) << "the js node did not discover us";
    EXPECT_NE(heard_us->find("/ip4/10.86.0.2/tcp/4001"), std::string::npos) << *heard_us;
}

}  // namespace
}  // namespace networking::discovery::mdns
