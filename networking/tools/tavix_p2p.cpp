// tavix-p2p: operator's tool for the control-plane transport. Prints node ids, runs a
// listening node, dials and pings, and measures throughput between two nodes. The
// cluster key comes from TAVIX_LIBP2P_NAMESPACE, as for the node module.

#include "networking/tools/key_file.h"
#include "networking/swarm/node.h"
#include "networking/util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace networking;
namespace asio = boost::asio;

namespace {

const char* kUsage = R"(usage:
  tavix-p2p keygen <key-file>                 write a new node key (libp2p protobuf form)
  tavix-p2p id <key-file>                     print the node id of a key file
  tavix-p2p listen [--key F] [--listen ADDR]  run a node (default ADDR /ip4/0.0.0.0/tcp/0)
  tavix-p2p ping <multiaddr> [--key F] [--count N] [--interval-ms MS]
  tavix-p2p perf <multiaddr> [--key F] [--upload BYTES] [--download BYTES]
options: -v (debug log on stderr), -q (errors only), -h/--help (this text)
The cluster key is derived from TAVIX_LIBP2P_NAMESPACE.
)";

struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    int log_level = 3;
};

std::optional<Args> parse_args(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Args a;
    a.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "-v") a.log_level = 4;
        else if (s == "-q") a.log_level = 1;
        else if (s.starts_with("--")) {
            if (i + 1 >= argc) return std::nullopt;
            a.options[s.substr(2)] = argv[++i];
        } else a.positional.push_back(s);
    }
    return a;
}

std::optional<std::uint64_t> number(const Args& a, const std::string& name, std::uint64_t fallback) {
    auto it = a.options.find(name);
    if (it == a.options.end()) return fallback;
    try {
        std::size_t used = 0;
        auto v = std::stoull(it->second, &used);
        if (used != it->second.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

Result<crypto::Ed25519Keypair> identity(const Args& a) {
    auto it = a.options.find("key");
    if (it == a.options.end()) return crypto::Ed25519Keypair::generate();
    return tools::read_key_file(it->second);
}

int fail_with(const std::string& message) {
    std::fprintf(stderr, "tavix-p2p: %s\n", message.c_str());
    return 1;
}

int cmd_listen(const Args& a, crypto::Ed25519Keypair key) {
    auto addr = multiaddr::Multiaddr::parse(a.options.contains("listen") ? a.options.at("listen")
                                                                         : "/ip4/0.0.0.0/tcp/0");
    if (!addr) return fail_with(addr.error().message);
    asio::io_context io;
    auto node = swarm::Node::create(io.get_executor(), std::move(key), swarm::default_options());
    node->on_connection = [](const transport::Connection& c, bool up) {
        std::printf("%s %s %s %s\n", up ? "connected" : "disconnected", c.id.c_str(),
                    c.remote_peer.to_base58().c_str(), c.remote_addr.to_string().c_str());
        std::fflush(stdout);
    };
    node->on_ping = [](const std::string& id, const protocols::PingOutcome& o) {
        if (o) std::printf("ping %s rtt_ms=%.3f\n", id.c_str(), o->count() / 1000.0);
        else std::printf("ping %s failed: %s\n", id.c_str(), o.error().message.c_str());
        std::fflush(stdout);
    };
    auto bound = node->listen(*addr);
    if (!bound) return fail_with(bound.error().message);
    std::printf("peer %s\nlistening %s/p2p/%s\n", node->peer_id().to_base58().c_str(),
                bound->to_string().c_str(), node->peer_id().to_base58().c_str());
    std::fflush(stdout);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) {
        node->stop();
        io.stop();
    });
    io.run();
    return 0;
}

// Dials `addr` with a node of its own, opens `protocol` on the connection and runs
// `use(connection, stream)`, an awaitable returning the exit status. A failed dial or
// negotiation is reported under the command's name and exits 1.
template <typename Use>
int with_stream(const Args& a, crypto::Ed25519Keypair key, const multiaddr::Multiaddr& addr,
                std::string protocol, Use use) {
    asio::io_context io;
    auto opts = swarm::default_options();
    opts.ping = false;
    auto node = swarm::Node::create(io.get_executor(), std::move(key), opts);
    int status = 1;
    auto run = [&]() -> asio::awaitable<void> {
        auto conn = co_await node->dial(addr);
        if (!conn) {
            fail_with("dial failed: " + conn.error().message);
            co_return;
        }
        auto stream = co_await transport::open_protocol_stream(*(*conn)->muxer, protocol);
        if (!stream) {
            fail_with(a.command + " stream: " + stream.error().message);
            co_return;
        }
        status = co_await use(**conn, **stream);
        node->stop();
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    return status;
}

int cmd_ping(const Args& a, crypto::Ed25519Keypair key) {
    if (a.positional.size() != 1) return fail_with("ping needs one multiaddr");
    auto addr = multiaddr::Multiaddr::parse(a.positional[0]);
    if (!addr) return fail_with(addr.error().message);
    auto count = number(a, "count", 5), interval = number(a, "interval-ms", 1000);
    if (!count || !interval) return fail_with("bad --count or --interval-ms");
    auto ping = [&](const transport::Connection& conn,
                    transport::ByteStream& stream) -> asio::awaitable<int> {
        std::printf("connected %s\n", conn.remote_peer.to_base58().c_str());
        asio::steady_timer timer(co_await asio::this_coro::executor);
        int ok = 0;
        for (std::uint64_t i = 0; i < *count; ++i) {
            if (i > 0) {
                timer.expires_after(std::chrono::milliseconds(*interval));
                co_await timer.async_wait(asio::use_awaitable);
            }
            auto rtt = co_await protocols::ping_once(stream);
            if (rtt) {
                ++ok;
                std::printf("ping %llu rtt_ms=%.3f\n", static_cast<unsigned long long>(i), rtt->count() / 1000.0);
            } else {
                std::printf("ping %llu failed: %s\n", static_cast<unsigned long long>(i), rtt.error().message.c_str());
                break;
            }
            std::fflush(stdout);
        }
        co_await stream.shutdown_write();
        co_return ok == static_cast<int>(*count) ? 0 : 1;
    };
    return with_stream(a, std::move(key), *addr, std::string(protocols::kPingProtocol), ping);
}

int cmd_perf(const Args& a, crypto::Ed25519Keypair key) {
    if (a.positional.size() != 1) return fail_with("perf needs one multiaddr");
    auto addr = multiaddr::Multiaddr::parse(a.positional[0]);
    if (!addr) return fail_with(addr.error().message);
    auto up = number(a, "upload", 256ull << 20), down = number(a, "download", 256ull << 20);
    if (!up || !down) return fail_with("bad --upload or --download");
    auto perf = [&](const transport::Connection&,
                    transport::ByteStream& stream) -> asio::awaitable<int> {
        // On the stream's own executor: no hop per read or write.
        auto r = co_await asio::co_spawn(stream.executor(), protocols::perf_run(stream, *up, *down),
                                         asio::use_awaitable);
        if (!r) co_return fail_with("perf: " + r.error().message);
        auto rate = [](std::uint64_t bytes, std::chrono::nanoseconds t) {
            return t.count() > 0 ? bytes * 8.0 / static_cast<double>(t.count()) : 0.0;  // Gbit/s
        };
        std::printf("upload_bytes=%llu upload_s=%.3f upload_gbit_s=%.3f\n",
                    static_cast<unsigned long long>(r->uploaded), r->upload_time.count() / 1e9,
                    rate(r->uploaded, r->upload_time));
        std::printf("download_bytes=%llu download_s=%.3f download_gbit_s=%.3f\n",
                    static_cast<unsigned long long>(r->downloaded), r->download_time.count() / 1e9,
                    rate(r->downloaded, r->download_time));
        std::fflush(stdout);
        co_return 0;
    };
    return with_stream(a, std::move(key), *addr, std::string(protocols::kPerfProtocol), perf);
}

}  // namespace

int main(int argc, char** argv) {
    // Asked-for usage is the answer, not an error: stdout and success.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    auto args = parse_args(argc, argv);
    if (!args) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    tavix_log_install_stderr_sink(args->log_level);
    if (args->command == "keygen" || args->command == "id") {
        if (args->positional.size() != 1) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        if (args->command == "keygen") {
            auto key = crypto::Ed25519Keypair::generate();
            if (auto ok = tools::write_key_file(args->positional[0], key); !ok) return fail_with(ok.error().message);
            std::printf("%s\n", crypto::PeerId::from_public_key(key.public_key()).to_base58().c_str());
            return 0;
        }
        auto key = tools::read_key_file(args->positional[0]);
        if (!key) return fail_with(key.error().message);
        std::printf("%s\n", crypto::PeerId::from_public_key(key->public_key()).to_base58().c_str());
        return 0;
    }
    auto key = identity(*args);
    if (!key) return fail_with(key.error().message);
    if (args->command == "listen") return cmd_listen(*args, std::move(*key));
    if (args->command == "ping") return cmd_ping(*args, std::move(*key));
    if (args->command == "perf") return cmd_perf(*args, std::move(*key));
    std::fputs(kUsage, stderr);
    return 2;
}
