// tavix-p2p: operator's tool for the control plane. Prints node ids, runs a listening
// swarm, dials it to ping and measure throughput and connection setups, runs a full
// cluster node (`node`) and writes a Zenoh router configuration for the data plane
// (`zenoh-router-config`).
// The cluster key comes from TAVIX_LIBP2P_NAMESPACE, as for the node module.

#include "networking/protocols/perf.h"
#include "networking/protocols/ping.h"
#include "networking/tools/args.h"
#include "networking/tools/key_file.h"
#include "networking/tools/node_command.h"
#include "networking/tools/router_command.h"
#include "networking/tools/service_behaviour.h"
#include "networking/transport/protocol_stream.h"
#include "networking/util/log.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace networking;
using tools::Args;
namespace asio = boost::asio;

namespace {

const char* kUsage = R"(usage:
  tavix-p2p keygen <key-file>                 write a new node key (libp2p protobuf form)
  tavix-p2p id <key-file>                     print the node id of a key file
  tavix-p2p listen [--key F] [--listen ADDR]  answer ping, echo and perf (default ADDR
                                              /ip4/0.0.0.0/tcp/0); no discovery, no gossip
  tavix-p2p ping <multiaddr> [--key F] [--count N] [--interval-ms MS]
  tavix-p2p perf <multiaddr> [--key F] [--upload BYTES] [--download BYTES]
  tavix-p2p handshakes <multiaddr> [--key F] [--count N]
      N connection setups one after another (default 100): dial, one empty perf
      exchange, close; prints handshakes count=N seconds=S per_second=R
  tavix-p2p node [--key F] [--listen ADDR] [--bootstrap ADDR]... [--subscribe TOPIC]...
                 [--publish TOPIC[:TEXT]]... [--interval-ms MS] [--count N] [--size BYTES]
                 [--no-mdns] [--summary]
      a full cluster node: finds peers by mDNS (unless --no-mdns) and dials the
      bootstrap addresses, joins the gossip overlays, prints one line per event
      (connected, disconnected, message) and publishes every --interval-ms (default
      1000) --count times (0: until stopped): TEXT as given, or a timestamped message
      of --size bytes. Reads commands from stdin: publish TOPIC SIZE [COUNT [GAP_MS]],
      subscribe TOPIC, unsubscribe TOPIC, stats, reset, quit. --summary leaves out the
      per-message lines (stats reports them).
  tavix-p2p zenoh-router-config [--listen ENDPOINT]... [--site-interface NAME]...
                                [--output FILE] [--inline-key]
      a configuration for a stock Zenoh router (zenohd, or any Zenoh session opened in
      router mode) that this cluster's data plane accepts, for sites that multicast
      does not reach (default ENDPOINT tls/0.0.0.0:7447). The router carries data
      between members that reach it on different interfaces, one site per interface
      (default: this machine's interfaces that are up, but loopback). Printed on stdout, or written
      to FILE; the cluster's certificates and the router's key go beside it (the
      current folder without --output): tavix-ca.pem, tavix-router.pem and
      tavix-router.key (owner-only). --inline-key puts the key in the configuration
      instead of its file. Nodes run with --data-connect tls/ROUTER:7447.
options: -v (debug log on stderr), -q (errors only), -h/--help (this text)
The cluster key is derived from TAVIX_LIBP2P_NAMESPACE.
)";

Result<crypto::Ed25519Keypair> identity(const Args& a) {
    if (!a.has("key")) return crypto::Ed25519Keypair::generate();
    return tools::read_key_file(a.value("key"));
}

int fail_with(const std::string& message) {
    std::fprintf(stderr, "tavix-p2p: %s\n", message.c_str());
    return 1;
}

using ToolSwarm = swarm::Swarm<tools::ServiceBehaviour>;

// A swarm answering ping, echo and perf, not yet listening; the cluster key is the
// process's (TAVIX_LIBP2P_NAMESPACE).
Result<std::shared_ptr<ToolSwarm>> tool_swarm(asio::any_io_executor ex,
                                              const crypto::Ed25519Keypair& key) {
    auto transport = transport::tcp_transport(key);
    if (!transport) return std::unexpected(transport.error());
    auto core = swarm::SwarmCore::create(std::move(ex), *transport);
    return std::make_shared<ToolSwarm>(core, std::make_unique<tools::ServiceBehaviour>());
}

// Drives the swarm on its strand until `stop` is set (and the swarm woken), handing
// each event to `on_event`.
template <typename OnEvent>
asio::awaitable<void> drive(std::shared_ptr<ToolSwarm> node,
                            std::shared_ptr<std::atomic<bool>> stop, OnEvent on_event) {
    while (!*stop) {
        while (auto e = node->poll()) on_event(*e);
        if (*stop) break;
        co_await node->wait();
    }
}

int cmd_listen(const Args& a, crypto::Ed25519Keypair key) {
    auto addr = multiaddr::Multiaddr::parse(a.value("listen", "/ip4/0.0.0.0/tcp/0"));
    if (!addr) return fail_with(addr.error().message);
    asio::io_context io;
    auto node = tool_swarm(io.get_executor(), key);
    if (!node) return fail_with(node.error().message);
    auto bound = (*node)->core().listen_on(*addr);
    if (!bound) return fail_with(bound.error().message);
    const auto id = (*node)->core().local_peer_id().to_base58();
    std::printf("peer %s\nlistening %s/p2p/%s\n", id.c_str(), bound->to_string().c_str(),
                id.c_str());
    std::fflush(stdout);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn((*node)->executor(),
                   drive(*node, stop,
                         [](const tools::ServiceEvent& e) {
                             if (auto* c = std::get_if<tools::service::Connected>(&e)) {
                                 std::printf("connected %s %s %s\n", c->conn->id().c_str(),
                                             c->conn->peer().to_base58().c_str(),
                                             c->conn->remote_addr().to_string().c_str());
                             } else if (auto* d = std::get_if<tools::service::Closed>(&e)) {
                                 std::printf("disconnected %s %s %s\n", d->connection.c_str(),
                                             d->peer.to_base58().c_str(),
                                             d->remote_addr.to_string().c_str());
                             }
                             std::fflush(stdout);
                         }),
                   asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&, node = *node](auto, int) {
        asio::post(node->executor(), [&, node] {
            *stop = true;
            node->core().shutdown();
            io.stop();
        });
    });
    // Connections run on their own strands: give them the cores.
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
    for (auto& t : workers) t.join();
    return 0;
}

// Dials `addr` with a swarm of its own, opens `protocol` on the connection and runs
// `use(connection, stream)`, an awaitable returning the exit status. A failed dial or
// negotiation is reported under the command's name and exits 1.
template <typename Use>
int with_stream(const Args& a, crypto::Ed25519Keypair key, const multiaddr::Multiaddr& addr,
                std::string protocol, Use use) {
    asio::io_context io;
    auto built = tool_swarm(io.get_executor(), key);
    if (!built) return fail_with(built.error().message);
    auto node = *built;
    int status = 1;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto run = [&]() -> asio::awaitable<void> {
        swarm::DialOpts dial;
        dial.addresses = {addr};
        node->dial(dial);
        swarm::StreamOpenerPtr conn;
        while (!conn) {
            auto event = co_await node->next_event();
            if (auto* f = std::get_if<tools::service::DialFailed>(&event)) {
                fail_with("dial failed: " + f->error);
                co_return;
            }
            if (auto* c = std::get_if<tools::service::Connected>(&event)) conn = c->conn;
        }
        // The swarm keeps serving its inputs while the stream is in use.
        asio::co_spawn(node->executor(), drive(node, stop, [](const tools::ServiceEvent&) {}),
                       asio::detached);
        auto stream = co_await conn->open_protocol(protocol);
        if (!stream) {
            fail_with(a.command + " stream: " + stream.error().message);
            co_return;
        }
        status = co_await use(*conn, **stream);
    };
    asio::co_spawn(node->executor(), run(), [&](std::exception_ptr) {
        *stop = true;
        node->core().shutdown();
        node->core().wake();
    });
    io.run();
    return status;
}

int cmd_ping(const Args& a, crypto::Ed25519Keypair key) {
    if (a.positional.size() != 1) return fail_with("ping needs one multiaddr");
    auto addr = multiaddr::Multiaddr::parse(a.positional[0]);
    if (!addr) return fail_with(addr.error().message);
    auto count = a.number("count", 5), interval = a.number("interval-ms", 1000);
    if (!count || !interval) return fail_with("bad --count or --interval-ms");
    auto ping = [&](const swarm::StreamOpener& conn,
                    transport::ByteStream& stream) -> asio::awaitable<int> {
        std::printf("connected %s\n", conn.peer().to_base58().c_str());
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
                std::printf("ping %llu rtt_ms=%.3f\n", static_cast<unsigned long long>(i),
                            rtt->count() / 1000.0);
            } else {
                std::printf("ping %llu failed: %s\n", static_cast<unsigned long long>(i),
                            rtt.error().message.c_str());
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
    auto up = a.number("upload", 256ull << 20), down = a.number("download", 256ull << 20);
    if (!up || !down) return fail_with("bad --upload or --download");
    auto perf = [&](const swarm::StreamOpener&,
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

// How long one handshake round (dial, the empty perf exchange, the close) may take
// before the loop gives up: a listener that stops answering ends the run.
constexpr auto kHandshakeRoundTimeout = std::chrono::seconds(20);

// `count` full connection setups against `addr`, one after another, with one identity:
// dial, an empty perf exchange (done only once the listener has finished its side of
// the handshake and answered a stream), then close and wait for the close.
int cmd_handshakes(const Args& a, crypto::Ed25519Keypair key) {
    if (a.positional.size() != 1) return fail_with("handshakes needs one multiaddr");
    auto addr = multiaddr::Multiaddr::parse(a.positional[0]);
    if (!addr) return fail_with(addr.error().message);
    auto count = a.number("count", 100);
    if (!count) return fail_with("bad --count");
    asio::io_context io;
    auto built = tool_swarm(io.get_executor(), key);
    if (!built) return fail_with(built.error().message);
    auto node = *built;
    int status = 1;
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> finished{false};
    const auto start = std::chrono::steady_clock::now();
    auto run = [&]() -> asio::awaitable<void> {
        for (; done < *count; ++done) {
            const auto round = done.load();
            swarm::DialOpts dial;
            dial.addresses = {*addr};
            node->dial(dial);
            swarm::StreamOpenerPtr conn;
            while (!conn) {
                auto event = co_await node->next_event();
                if (auto* f = std::get_if<tools::service::DialFailed>(&event)) {
                    fail_with(fmt::format("handshake {}: dial failed: {}", round, f->error));
                    co_return;
                }
                if (auto* c = std::get_if<tools::service::Connected>(&event)) conn = c->conn;
            }
            auto stream = co_await conn->open_protocol(protocols::kPerfProtocol);
            if (!stream) {
                fail_with(fmt::format("handshake {}: stream: {}", round, stream.error().message));
                co_return;
            }
            auto r = co_await asio::co_spawn(
                (*stream)->executor(), protocols::perf_run(**stream, 0, 0), asio::use_awaitable);
            if (!r) {
                fail_with(fmt::format("handshake {}: perf: {}", round, r.error().message));
                co_return;
            }
            stream->reset();
            const auto id = conn->id();
            if (node->core().close_connection(id)) {
                for (;;) {
                    auto event = co_await node->next_event();
                    auto* c = std::get_if<tools::service::Closed>(&event);
                    if (c && c->connection == id) break;
                }
            }
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("handshakes count=%llu seconds=%.6f per_second=%.1f\n",
                    static_cast<unsigned long long>(*count), secs, secs > 0 ? *count / secs : 0.0);
        std::fflush(stdout);
        status = 0;
    };
    // Gives up when a round makes no progress for a whole timeout.
    asio::steady_timer watchdog(io);
    std::function<void(std::uint64_t)> watch = [&](std::uint64_t seen) {
        watchdog.expires_after(kHandshakeRoundTimeout);
        watchdog.async_wait([&, seen](boost::system::error_code ec) {
            if (ec || finished) return;
            if (done == seen) {
                fail_with(fmt::format("handshake {}: no answer in {} s", seen,
                                      kHandshakeRoundTimeout.count()));
                io.stop();
                return;
            }
            watch(done);
        });
    };
    watch(0);
    asio::co_spawn(node->executor(), run(), [&](std::exception_ptr) {
        finished = true;
        watchdog.cancel();
        node->core().shutdown();
        node->core().wake();
    });
    io.run();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // With stdin closed, descriptor 0 would go to the first file or socket opened, and
    // the node reads its commands from there: hold the place with /dev/null.
    if (::fcntl(STDIN_FILENO, F_GETFD) == -1) ::open("/dev/null", O_RDONLY);
    // Asked-for usage is the answer, not an error: stdout and success.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    auto args = tools::parse_args(std::vector<std::string>(argv + 1, argv + argc),
                                  {"no-mdns", "summary", "inline-key"});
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
            if (auto ok = tools::write_key_file(args->positional[0], key); !ok)
                return fail_with(ok.error().message);
            std::printf("%s\n",
                        crypto::PeerId::from_public_key(key.public_key()).to_base58().c_str());
            return 0;
        }
        auto key = tools::read_key_file(args->positional[0]);
        if (!key) return fail_with(key.error().message);
        std::printf("%s\n", crypto::PeerId::from_public_key(key->public_key()).to_base58().c_str());
        return 0;
    }
    if (args->command == "zenoh-router-config") return tools::run_router_config(*args);
    auto key = identity(*args);
    if (!key) return fail_with(key.error().message);
    if (args->command == "node") return tools::run_node(*args, std::move(*key));
    if (args->command == "listen") return cmd_listen(*args, std::move(*key));
    if (args->command == "ping") return cmd_ping(*args, std::move(*key));
    if (args->command == "perf") return cmd_perf(*args, std::move(*key));
    if (args->command == "handshakes") return cmd_handshakes(*args, std::move(*key));
    std::fputs(kUsage, stderr);
    return 2;
}
