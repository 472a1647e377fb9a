// Gossip between our swarm and a js-libp2p gossipsub node (interop/js/gossip_peer.mjs),
// both directions of dialling, on the standard ids and on the election ids. The js node
// uses our message id; it checks our signatures strictly, and we check its.
#include "networking/testing/gossip_overlays.h"
#include "networking/testing/subprocess.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace networking;
using namespace networking::gossipsub;
using namespace networking::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNamespace = "interop-js-gossip";
constexpr std::size_t kBig = 1'000'000;
constexpr std::size_t kDefault = 0, kElection = 1;

std::string json_string(const std::string& line, const std::string& key) {
    auto k = line.find("\"" + key + "\":\"");
    if (k == std::string::npos) return {};
    auto start = k + key.size() + 4;
    return line.substr(start, line.find('"', start) - start);
}

Subprocess js_peer(std::vector<std::string> args) {
    std::vector<std::string> argv{"node", "gossip_peer.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Subprocess(argv,
                      {{"TAVIX_LIBP2P_NAMESPACE", std::string(kNamespace)},
                       {"GOSSIP_BIG_BYTES", std::to_string(kBig)}},
                      TAVIX_INTEROP_JS_DIR);
}

OverlayNode our_node(Runtime& rt) {
    auto n = make_overlay_node(
        rt, kNamespace, {std::nullopt, std::optional<std::string_view>("/tavix/election/meshsub")});
    n.on([](Overlays& o) {
        EXPECT_TRUE(o.at(kDefault).subscribe("interop").value());
        EXPECT_TRUE(o.at(kElection).subscribe("election_messages").value());
        return 0;
    });
    return n;
}

// The exchange once connected, whoever dialled.
void exchange(OverlayNode& ours, Subprocess& js, const crypto::PeerId& js_id) {
    ASSERT_TRUE(wait_until([&] {
        return ours.on([&](Overlays& o) {
            return o.at(kDefault).router().topic_peers("interop").contains(js_id) &&
                   o.at(kElection).router().topic_peers("election_messages").contains(js_id);
        });
    })) << "js never announced its topics to us";
    ours.on([](Overlays& o) {
        EXPECT_TRUE(o.at(kDefault).publish("interop", Bytes{'p', 'i', 'n', 'g', ':', 'd'}));
        EXPECT_TRUE(
            o.at(kElection).publish("election_messages", Bytes{'p', 'i', 'n', 'g', ':', 'e'}));
        EXPECT_TRUE(o.at(kDefault).publish("interop", Bytes(kBig, 0x63)));
        EXPECT_TRUE(o.at(kElection).publish("election_messages", Bytes(kBig, 0x63)));
        return 0;
    });

    // What js received from us: the pings and the large messages, each once, from us.
    std::multiset<std::string> js_got;
    while (js_got.size() < 4) {
        auto line = js.read_line(30s);
        if (!line) break;
        if (line->find("publish_error") != std::string::npos) ADD_FAILURE() << *line;
        if (line->find("\"topic\"") == std::string::npos) continue;
        EXPECT_EQ(json_string(*line, "from"), ours.peer.to_base58()) << *line;
        const std::string inst = json_string(*line, "instance");
        if (line->find("\"len\":" + std::to_string(kBig)) != std::string::npos)
            js_got.insert(inst + ":big");
        else if (!json_string(*line, "text").empty())
            js_got.insert(inst + ":" + json_string(*line, "text"));
    }
    EXPECT_EQ(js_got, (std::multiset<std::string>{"default:ping:d", "default:big",
                                                  "election:ping:e", "election:big"}));

    // What we received from js: the answer to our ping, three small messages and a large
    // one, on each overlay, each exactly once.
    EXPECT_TRUE(wait_until(
        [&] { return ours.received(kDefault) >= 5 && ours.received(kElection) >= 5; }, 30s));
    std::this_thread::sleep_for(300ms);
    std::multiset<std::string> got[2];
    for (const auto& e : ours.harness->events()) {
        EXPECT_EQ(e.message.author, js_id);
        EXPECT_EQ(e.message.topic, e.instance == kDefault ? "interop" : "election_messages");
        const auto& d = e.message.data;
        got[e.instance].insert(d.size() == kBig ? std::string("big")
                                                : std::string(d.begin(), d.end()));
    }
    EXPECT_EQ(got[kDefault], (std::multiset<std::string>{"pong:d", "js:default:0", "js:default:1",
                                                         "js:default:2", "big"}));
    EXPECT_EQ(got[kElection],
              (std::multiset<std::string>{"pong:e", "js:election:0", "js:election:1",
                                          "js:election:2", "big"}));
}

}  // namespace

TEST(InteropJsGossip, WeDialJs) {
    auto js = js_peer({"listen"});
    ASSERT_TRUE(js.started());
    auto line = js.read_line(30s);
    ASSERT_TRUE(line);
    auto target = multiaddr::Multiaddr::parse(json_string(*line, "listening"));
    ASSERT_TRUE(target) << *line;
    auto js_id = crypto::PeerId::from_base58(json_string(*line, "peer_id"));
    ASSERT_TRUE(js_id);

    Runtime rt(4);
    auto ours = our_node(rt);
    ours.harness->on_swarm([&](swarm::Swarm<Overlays>& s) {
        s.dial(swarm::DialOpts{*js_id, {*target}});
        return 0;
    });
    exchange(ours, js, *js_id);
    ours.harness->stop();
    js.terminate();
}

TEST(InteropJsGossip, JsDialsUs) {
    Runtime rt(4);
    auto ours = our_node(rt);
    auto js = js_peer({"dial", multiaddr::Multiaddr(ours.addr).push_p2p(ours.peer).to_string()});
    ASSERT_TRUE(js.started());
    auto line = js.read_line(30s);
    ASSERT_TRUE(line);
    auto js_id = crypto::PeerId::from_base58(json_string(*line, "peer_id"));
    ASSERT_TRUE(js_id) << *line;
    exchange(ours, js, *js_id);
    ours.harness->stop();
    js.terminate();
}
