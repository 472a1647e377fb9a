// Our node against a js-libp2p node (interop/js/peer.mjs), both directions: connection,
// ping, and an echo stream carrying several MiB. Both derive the cluster key from the
// same namespace.
#include "networking/testing/node.h"
#include "networking/testing/subprocess.h"
#include "networking/transport/stream_util.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <random>
#include <thread>

using namespace networking;
using namespace networking::swarm;
using namespace networking::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNamespace = "interop-js";
constexpr std::size_t kEchoBytes = 5 << 20;

std::map<std::string, std::string> js_env(const char* ns = kNamespace) {
    return {{"TAVIX_LIBP2P_NAMESPACE", ns}};
}

std::shared_ptr<Node> make_node(asio::io_context& io, std::string_view ns = kNamespace) {
    NodeOptions o;
    o.key = crypto::preshared_key_for(ns);
    o.ping_config.interval = 200ms;
    return Node::create(io.get_executor(), crypto::Ed25519Keypair::generate(), o);
}

Subprocess js_peer(std::vector<std::string> args, const char* ns = kNamespace) {
    std::vector<std::string> argv{"node", "peer.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Subprocess(argv, js_env(ns), TAVIX_INTEROP_JS_DIR);
}

// Pulls the value of "key":"..." out of a JSON line (our lines are flat and simple).
std::string json_string(const std::string& line, const std::string& key) {
    auto k = line.find("\"" + key + "\":\"");
    if (k == std::string::npos) return {};
    auto start = k + key.size() + 4;
    return line.substr(start, line.find('"', start) - start);
}

}  // namespace

TEST(InteropJs, JsDialsUsPingsAndEchoes) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto node = make_node(io);
    std::atomic<int> connected{0}, pings_ok{0};
    node->on_connection = [&](const Connection&, bool up) { connected += up ? 1 : 0; };
    node->on_ping = [&](const std::string&, const protocols::PingOutcome& o) {
        pings_ok += o ? 1 : 0;
    };
    auto addr = node->listen(*multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(addr);
    std::thread runner([&] { io.run(); });

    auto target = multiaddr::Multiaddr(*addr).push_p2p(node->peer_id()).to_string();
    auto js = js_peer({"dial", target, "ping:3", "echo:" + std::to_string(kEchoBytes),
                       "echomany:40:200000", "ping:1"});
    ASSERT_TRUE(js.started());
    std::vector<std::string> lines;
    while (auto line = js.read_line(60s)) lines.push_back(*line);
    auto status = js.wait(10s);
    asio::post(io, [&] {
        node->stop();
        work.reset();
    });
    runner.join();

    ASSERT_EQ(lines.size(), 4u);
    for (const auto& l : lines) EXPECT_NE(l.find("\"ok\":true"), std::string::npos) << l;
    EXPECT_NE(lines[1].find("\"bytes\":" + std::to_string(kEchoBytes)), std::string::npos);
    EXPECT_NE(lines[2].find("\"streams\":40"), std::string::npos);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(connected.load(), 1);
    EXPECT_GE(pings_ok.load(), 1);  // our pings reached the js responder too
}

TEST(InteropJs, WeDialJsPingAndEcho) {
    auto js = js_peer({"listen"});
    ASSERT_TRUE(js.started());
    auto line = js.read_line(30s);
    ASSERT_TRUE(line);
    auto target = multiaddr::Multiaddr::parse(json_string(*line, "listening"));
    ASSERT_TRUE(target) << *line;
    ASSERT_TRUE(target->peer_id());

    asio::io_context io;
    auto node = make_node(io);
    std::mt19937 rng(5);
    std::vector<std::uint8_t> data(kEchoBytes);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    bool connected = false, echoed = false;
    int many_ok = 0;
    int rtts = 0;
    auto body = [&]() -> asio::awaitable<void> {
        auto conn = co_await node->dial(*target);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
        if (!conn) co_return;
        connected = (*conn)->remote_peer == *target->peer_id();
        auto ping =
            co_await transport::open_protocol_stream(*(*conn)->muxer, protocols::kPingProtocol);
        EXPECT_TRUE(ping);
        if (ping) {
            for (int i = 0; i < 3; ++i) {
                auto rtt = co_await protocols::ping_once(**ping);
                EXPECT_TRUE(rtt);
                rtts += rtt ? 1 : 0;
            }
            co_await (*ping)->shutdown_write();
        }
        auto s = co_await transport::open_protocol_stream(*(*conn)->muxer, kEchoProtocol);
        EXPECT_TRUE(s);
        if (!s) co_return;
        auto writer = [](transport::ByteStream& st,
                         const std::vector<std::uint8_t>& d) -> asio::awaitable<void> {
            for (std::size_t off = 0; off < d.size(); off += 100000) {
                auto w = co_await st.write_all(
                    std::span(d.data() + off, std::min<std::size_t>(100000, d.size() - off)));
                if (!w) co_return;
            }
            co_await st.shutdown_write();
        };
        asio::co_spawn(co_await asio::this_coro::executor, writer(**s, data), asio::detached);
        std::vector<std::uint8_t> got, buf(65536);
        for (;;) {
            auto n = co_await (*s)->read_some(buf);
            if (!n || *n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        echoed = got == data;
        // Many streams at once: each must be acknowledged and echoed by js.
        constexpr int kStreams = 40;
        auto ok = std::make_shared<int>(0), finished = std::make_shared<int>(0);
        for (int i = 0; i < kStreams; ++i) {
            auto one = [](std::shared_ptr<const Connection> c, std::shared_ptr<int> ok,
                          std::shared_ptr<int> finished,
                          std::uint8_t fill) -> asio::awaitable<void> {
                auto st = co_await transport::open_protocol_stream(*c->muxer, kEchoProtocol);
                if (st) {
                    std::vector<std::uint8_t> d(100000, fill), back(d.size());
                    auto w = co_await (*st)->write_all(d);
                    auto r = co_await transport::read_exact(**st, back);
                    if (w && r && back == d) ++*ok;
                    co_await (*st)->shutdown_write();
                }
                ++*finished;
            };
            asio::co_spawn(co_await asio::this_coro::executor,
                           one(*conn, ok, finished, static_cast<std::uint8_t>(i)), asio::detached);
        }
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 300 && *finished < kStreams; ++i) {
            t.expires_after(50ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        many_ok = *ok;
        node->stop();
    };
    auto fut = asio::co_spawn(io, body(), asio::use_future);
    io.run_for(60s);
    fut.get();
    EXPECT_TRUE(connected);
    EXPECT_EQ(rtts, 3);
    EXPECT_TRUE(echoed);
    EXPECT_EQ(many_ok, 40);
}

TEST(InteropJs, JsOfAnotherClusterNeverConnects) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto node = make_node(io);
    std::atomic<int> connected{0};
    node->on_connection = [&](const Connection&, bool up) { connected += up ? 1 : 0; };
    auto addr = node->listen(*multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(addr);
    std::thread runner([&] { io.run(); });
    auto js = js_peer({"dial", addr->to_string(), "ping:1"}, "some-other-cluster");
    std::vector<std::string> lines;
    while (auto line = js.read_line(30s)) lines.push_back(*line);
    js.wait(5s);
    asio::post(io, [&] {
        node->stop();
        work.reset();
    });
    runner.join();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"ok\":false"), std::string::npos) << lines[0];
    EXPECT_EQ(connected.load(), 0);
}
