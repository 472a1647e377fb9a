// Transport benchmark. Everything is measured in this one run and printed as ratios:
//   throughput: one stream between two processes through TCP+pnet+Noise+yamux, against
//               the one-core crypto limit and against two js-libp2p processes;
//   handshakes: full setups per second (TCP connect to the first negotiated stream),
//               against js-libp2p doing the same;
//   memory:     resident bytes per idle connection in the listening process.
// Usage: transport_bench [MiB to transfer, default 256] [handshakes, default 100]
#include "crypto_limit.h"
#include "networking/testing/node.h"
#include "networking/testing/subprocess.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

using namespace networking;
using namespace networking::swarm;
using namespace networking::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNamespace = "bench";
// js-libp2p resets a single stream between two js nodes somewhere past 32 MiB (seen with
// libp2p 3.5.2), so its transfers stay at this size; rates are per byte either way.
constexpr std::uint64_t kMaxJsTransfer = 32u << 20;

std::map<std::string, std::string> env() {
    return {{"TAVIX_LIBP2P_NAMESPACE", kNamespace}};
}

double field(const std::string& line, const std::string& name) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("\"?" + name + "\"?[=:]([0-9.eE+-]+)")))
        return std::stod(m[1]);
    return -1;
}

std::string json_listening(const std::string& line) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("\"listening\":\"([^\"]+)\""))) return m[1];
    return {};
}

long rss_kib(int pid) {
    std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// CPU seconds (user + system) a process has used so far.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Our listener process; returns its address line.
struct OurListener {
    Subprocess proc{{TAVIX_P2P_TOOL, "listen", "--listen", "/ip4/127.0.0.1/tcp/0", "-q"}, env()};
    std::string addr;
    OurListener() {
        while (auto line = proc.read_line(10s)) {
            if (line->rfind("listening ", 0) == 0) {
                addr = line->substr(10);
                break;
            }
        }
    }
};

struct JsListener {
    Subprocess proc{{"node", "peer.mjs", "listen"}, env(), TAVIX_INTEROP_JS_DIR};
    std::string addr;
    JsListener() {
        if (auto line = proc.read_line(30s)) addr = json_listening(*line);
    }
};

std::shared_ptr<Node> client_node(asio::io_context& io) {
    NodeOptions o;
    o.key = crypto::preshared_key_for(kNamespace);
    o.ping = false;
    return Node::create(io.get_executor(), crypto::Ed25519Keypair::generate(), o);
}

// Seconds to move `bytes` one way (upload, or download) over one perf stream.
double our_transfer(const std::string& addr, std::uint64_t bytes, bool upload) {
    asio::io_context io;
    auto node = client_node(io);
    double secs = -1;
    auto body = [&]() -> asio::awaitable<void> {
        auto conn = co_await node->dial(*multiaddr::Multiaddr::parse(addr));
        if (!conn) co_return;
        auto s = co_await transport::open_protocol_stream(*(*conn)->muxer, kPerfProtocol);
        if (!s) co_return;
        // On the stream's own executor, where a handler of inbound streams runs too: the
        // stream is then used without a hop per read or write.
        auto r = co_await asio::co_spawn(
            (*s)->executor(), protocols::perf_run(**s, upload ? bytes : 0, upload ? 0 : bytes),
            asio::use_awaitable);
        if (r) secs = std::chrono::duration<double>(r->upload_time + r->download_time).count();
        node->stop();
    };
    auto f = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    f.get();
    return secs;
}

double js_transfer(const std::string& addr, std::uint64_t bytes, bool upload) {
    Subprocess js(
        {"node", "peer.mjs", "dial", addr,
         "perf:" + std::to_string(upload ? bytes : 0) + ":" + std::to_string(upload ? 0 : bytes)},
        env(), TAVIX_INTEROP_JS_DIR);
    auto line = js.read_line(300s);
    js.wait(10s);
    return line ? field(*line, "total_s") : -1;
}

double our_handshakes(const std::string& addr, int n) {
    asio::io_context io;
    auto target = *multiaddr::Multiaddr::parse(addr);
    int done = 0;
    auto start = std::chrono::steady_clock::now();
    auto body = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
            auto node = client_node(io);  // a fresh identity per setup, as js does
            auto conn = co_await node->dial(target);
            if (!conn) break;
            auto s = co_await transport::open_protocol_stream(*(*conn)->muxer, kEchoProtocol);
            if (!s) break;
            co_await (*s)->shutdown_write();
            node->stop();
            ++done;
        }
    };
    auto f = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    f.get();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return done == n ? n / secs : -1;
}

double js_handshakes(const std::string& addr, int n) {
    Subprocess js({"node", "peer.mjs", "dial", addr, "handshakes:" + std::to_string(n)}, env(),
                  TAVIX_INTEROP_JS_DIR);
    auto line = js.read_line(300s);
    js.wait(10s);
    return line ? field(*line, "per_second") : -1;
}

// Opens `n` connections to our listener process, each from a peer of its own (a node
// keeps at most two connections to one peer), and leaves them idle; returns the
// listener's resident growth per connection in KiB.
double idle_connection_kib(int n) {
    OurListener server;
    asio::io_context io;
    auto node = client_node(io);
    std::vector<std::shared_ptr<Node>> clients;
    auto target = *multiaddr::Multiaddr::parse(server.addr);
    long before = -1, after = -1;
    int opened = 0;
    auto body = [&]() -> asio::awaitable<void> {
        // Let the listener settle, then take the baseline after one warm-up connection.
        auto warm = co_await node->dial(target);
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(300ms);
        co_await t.async_wait(asio::use_awaitable);
        before = rss_kib(server.proc.pid());
        for (int i = 0; i < n; ++i) {
            clients.push_back(client_node(io));
            auto c = co_await clients.back()->dial(target);
            if (c) ++opened;
        }
        t.expires_after(1s);
        co_await t.async_wait(asio::use_awaitable);
        after = rss_kib(server.proc.pid());
        node->stop();
        for (auto& c : clients) c->stop();
        (void)warm;
    };
    auto f = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    f.get();
    if (opened != n || before < 0 || after < 0) return -1;
    return static_cast<double>(after - before) / n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
    const int handshakes = argc > 2 ? std::stoi(argv[2]) : 100;
    const std::uint64_t bytes = mib << 20;
    const std::uint64_t js_bytes = std::min(bytes, kMaxJsTransfer);
    std::printf("transport benchmark: %llu MiB per transfer, %d handshakes\n",
                static_cast<unsigned long long>(mib), handshakes);

    auto limit = tavix::bench::measure_crypto_limit(64u << 20);
    std::printf(
        "crypto limit (one core): xsalsa20 %.0f MB/s, chacha20-poly1305 %.0f MB/s, both %.0f "
        "MB/s\n",
        limit.xsalsa20_bytes_per_s / 1e6, limit.chacha20poly1305_bytes_per_s / 1e6,
        limit.combined_bytes_per_s / 1e6);

    double ours_up = -1, ours_down = -1, js_up = -1, js_down = -1, ours_hs = -1, js_hs = -1;
    double receiver_cpu = -1, sender_cpu = -1;
    {
        OurListener server;
        const double cpu0 = cpu_seconds(server.proc.pid()), self0 = cpu_seconds(::getpid());
        ours_up = our_transfer(server.addr, bytes, true);
        receiver_cpu = cpu_seconds(server.proc.pid()) - cpu0;
        sender_cpu = cpu_seconds(::getpid()) - self0;
        ours_down = our_transfer(server.addr, bytes, false);
        ours_hs = our_handshakes(server.addr, handshakes);
    }
    {
        JsListener server;
        js_up = js_transfer(server.addr, js_bytes, true);
        js_down = js_transfer(server.addr, js_bytes, false);
        js_hs = js_handshakes(server.addr, handshakes);
    }
    auto rate = [](std::uint64_t n, double secs) { return secs > 0 ? n / secs : 0.0; };
    const double ours = std::max(rate(bytes, ours_up), rate(bytes, ours_down));
    const double js = std::max(rate(js_bytes, js_up), rate(js_bytes, js_down));
    std::printf("throughput ours (%llu MiB): upload %.0f MB/s, download %.0f MB/s\n",
                static_cast<unsigned long long>(bytes >> 20), rate(bytes, ours_up) / 1e6,
                rate(bytes, ours_down) / 1e6);
    std::printf("throughput js-libp2p (%llu MiB): upload %.0f MB/s, download %.0f MB/s\n",
                static_cast<unsigned long long>(js_bytes >> 20), rate(js_bytes, js_up) / 1e6,
                rate(js_bytes, js_down) / 1e6);
    std::printf("ratio ours / crypto limit (wall clock): %.2f\n",
                ours / limit.combined_bytes_per_s);
    std::printf("ratio ours / js-libp2p throughput: %.2f\n", js > 0 ? ours / js : 0.0);
    // The wall-clock ratio suffers when other work shares the cores; bytes per CPU-second
    // of the receiving process says how close the stack itself comes to the crypto cost.
    if (sender_cpu > 0) {
        std::printf(
            "sender: %.2f CPU-s for the upload, %.0f MB per CPU-second, ratio to crypto limit %.2f "
            "(target >= 0.70)\n",
            sender_cpu, bytes / sender_cpu / 1e6, bytes / sender_cpu / limit.combined_bytes_per_s);
    }
    if (receiver_cpu > 0) {
        std::printf(
            "receiver: %.2f CPU-s for the upload, %.0f MB per CPU-second, ratio to crypto limit "
            "%.2f (target >= 0.70)\n",
            receiver_cpu, bytes / receiver_cpu / 1e6,
            bytes / receiver_cpu / limit.combined_bytes_per_s);
    }
    std::printf("handshakes/s ours %.1f, js-libp2p %.1f, ratio %.2f\n", ours_hs, js_hs,
                js_hs > 0 ? ours_hs / js_hs : 0.0);
    const double kib = idle_connection_kib(500);
    std::printf(
        "memory per idle connection (listener RSS growth over 500): %.1f KiB (target < 48), ratio "
        "to target %.2f\n",
        kib, kib / 48.0);
    return 0;
}
