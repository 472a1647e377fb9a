// Gossip between our node and a js-libp2p gossipsub node (interop/js/gossip_peer.mjs),
// both directions of dialling, on the standard ids and on the election ids. The js node
// uses our message id; it checks our signatures strictly, and we check its.
#include "networking/gossipsub/node_attach.h"
#include "networking/tools/subprocess.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

using namespace networking;
using namespace networking::gossipsub;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNamespace = "interop-js-gossip";
constexpr std::size_t kBig = 1'000'000;

std::string json_string(const std::string& line, const std::string& key) {
    auto k = line.find("\"" + key + "\":\"");
    if (k == std::string::npos) return {};
    auto start = k + key.size() + 4;
    return line.substr(start, line.find('"', start) - start);
}

// Our node on its own thread: the default and the election instance on one Node.
class OurNode {
  public:
    OurNode() : work_(asio::make_work_guard(io_)) {
        tools::NodeOptions o;
        o.key = transport::preshared_key_for(kNamespace);
        o.ping = false;
        auto key = crypto::Ed25519Keypair::generate();
        node_ = tools::Node::create(io_.get_executor(), key.clone(), o);
        gossip_ = gossipsub_behaviour(io_.get_executor(), key, std::nullopt);
        election_ = gossipsub_behaviour(io_.get_executor(), key, "/tavix/election/meshsub");
        attach_to_node(*node_, {gossip_, election_});
        runner_ = std::thread([this] { io_.run(); });
    }
    // Runs `f` on the node's thread and returns its result.
    template <typename F>
    std::invoke_result_t<F&> call(F f) {
        std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
        auto fut = task.get_future();
        asio::post(io_, [&task] { task(); });
        return fut.get();
    }
    ~OurNode() {
        call([this] {
            gossip_->stop();
            election_->stop();
            node_->stop();
            return 0;
        });
        work_.reset();
        runner_.join();
    }

    template <typename F>
    auto call_async(F make) {
        return asio::co_spawn(io_, make(), asio::use_future).get();
    }

    Behaviour& gossip() { return *gossip_; }
    Behaviour& election() { return *election_; }
    tools::Node& node() { return *node_; }

    // Moves received messages into per-instance lists.
    void collect(std::vector<MessageEvent>& on_default, std::vector<MessageEvent>& on_election) {
        call([&] {
            while (auto e = gossip_->poll()) on_default.push_back(std::move(*e));
            while (auto e = election_->poll()) on_election.push_back(std::move(*e));
            return 0;
        });
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<tools::Node> node_;
    std::shared_ptr<Behaviour> gossip_, election_;
    std::thread runner_;
};

tools::Subprocess js_peer(std::vector<std::string> args) {
    std::vector<std::string> argv{"node", "gossip_peer.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tools::Subprocess(argv, {{"TAVIX_LIBP2P_NAMESPACE", kNamespace}, {"GOSSIP_BIG_BYTES", std::to_string(kBig)}},
                             TAVIX_INTEROP_JS_DIR);
}

// The exchange once connected, whoever dialled.
void exchange(OurNode& ours, tools::Subprocess& js, const crypto::PeerId& js_id) {
    // Wait for the js subscriptions on both overlays, then publish ours.
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
        seen = ours.call([&] {
            return ours.gossip().router().topic_peers("interop").contains(js_id) &&
                   ours.election().router().topic_peers("election_messages").contains(js_id);
        });
        if (!seen) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(seen) << "js never announced its topics to us";
    ours.call([&] {
        EXPECT_TRUE(ours.gossip().publish("interop", Bytes{'p', 'i', 'n', 'g', ':', 'd'}));
        EXPECT_TRUE(ours.election().publish("election_messages", Bytes{'p', 'i', 'n', 'g', ':', 'e'}));
        EXPECT_TRUE(ours.gossip().publish("interop", Bytes(kBig, 0x63)));
        EXPECT_TRUE(ours.election().publish("election_messages", Bytes(kBig, 0x63)));
        return 0;
    });

    // What js received from us: the pings and the large messages, each once, from us.
    const std::string our_id = ours.call([&] { return ours.gossip().local_peer().to_base58(); });
    std::multiset<std::string> js_got;
    while (js_got.size() < 4) {
        auto line = js.read_line(30s);
        if (!line) break;
        if (line->find("publish_error") != std::string::npos) ADD_FAILURE() << *line;
        if (line->find("\"topic\"") == std::string::npos) continue;
        EXPECT_EQ(json_string(*line, "from"), our_id) << *line;
        const std::string inst = json_string(*line, "instance");
        if (line->find("\"len\":" + std::to_string(kBig)) != std::string::npos) js_got.insert(inst + ":big");
        else if (!json_string(*line, "text").empty()) js_got.insert(inst + ":" + json_string(*line, "text"));
    }
    EXPECT_EQ(js_got, (std::multiset<std::string>{"default:ping:d", "default:big", "election:ping:e", "election:big"}));

    // What we received from js: three small, one large and the answer to our ping, on each
    // overlay, each exactly once.
    std::vector<MessageEvent> on_default, on_election;
    for (int i = 0; i < 300; ++i) {
        ours.collect(on_default, on_election);
        if (on_default.size() >= 5 && on_election.size() >= 5) break;
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    ours.collect(on_default, on_election);
    auto summary = [&](const std::vector<MessageEvent>& events, const std::string& topic) {
        std::multiset<std::string> out;
        for (const auto& e : events) {
            EXPECT_EQ(e.author, js_id);
            EXPECT_EQ(e.topic, topic);
            out.insert(e.data.size() == kBig ? std::string("big") : std::string(e.data.begin(), e.data.end()));
        }
        return out;
    };
    EXPECT_EQ(summary(on_default, "interop"),
              (std::multiset<std::string>{"js:default:0", "js:default:1", "js:default:2", "big", "pong:d"}));
    EXPECT_EQ(summary(on_election, "election_messages"),
              (std::multiset<std::string>{"js:election:0", "js:election:1", "js:election:2", "big", "pong:e"}));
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

    OurNode ours;
    ours.call([&] {
        EXPECT_TRUE(ours.gossip().subscribe("interop").value());
        EXPECT_TRUE(ours.election().subscribe("election_messages").value());
        return 0;
    });
    auto conn = ours.call_async([&]() { return ours.node().dial(*target); });
    ASSERT_TRUE(conn) << conn.error().message;
    exchange(ours, js, *js_id);
    js.terminate();
}

TEST(InteropJsGossip, JsDialsUs) {
    OurNode ours;
    auto addr = ours.call([&] {
        EXPECT_TRUE(ours.gossip().subscribe("interop").value());
        EXPECT_TRUE(ours.election().subscribe("election_messages").value());
        return ours.node().listen(*multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    });
    ASSERT_TRUE(addr);
    const auto our_id = ours.call([&] { return ours.node().peer_id(); });
    auto js = js_peer({"dial", multiaddr::Multiaddr(*addr).push_p2p(our_id).to_string()});
    ASSERT_TRUE(js.started());
    auto line = js.read_line(30s);
    ASSERT_TRUE(line);
    auto js_id = crypto::PeerId::from_base58(json_string(*line, "peer_id"));
    ASSERT_TRUE(js_id) << *line;
    exchange(ours, js, *js_id);
    js.terminate();
}
