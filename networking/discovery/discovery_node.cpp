// A discovery-only node for the namespace tests: a swarm with the discovery behaviour,
// listening on all IPv4 interfaces, printing one line per connection event:
//   peer <our id>
//   connected <peer> <ip> <port>
//   closed <peer> <ip> <port>
// Usage: discovery-node [port [bootstrap multiaddr...]]. The cluster namespace comes
// from TAVIX_LIBP2P_NAMESPACE. Stops on SIGTERM/SIGINT.
#include "networking/discovery/behaviour.h"
#include "networking/swarm/swarm.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <thread>

using namespace networking;

int main(int argc, char** argv) {
    const std::string port = argc > 1 ? argv[1] : "0";
    std::vector<multiaddr::Multiaddr> bootstrap;
    for (int i = 2; i < argc; ++i)
        if (auto a = multiaddr::Multiaddr::parse(argv[i])) bootstrap.push_back(*a);

    boost::asio::io_context io;
    auto keypair = crypto::Ed25519Keypair::generate();
    auto transport = transport::tcp_transport(keypair);
    if (!transport) return 1;
    // Nothing here keeps a connection busy (the node's gossip overlays do that), so the
    // idle close is off: the tests watch discovery and ping, not idleness.
    swarm::SwarmConfig config;
    config.idle_connection_timeout = std::chrono::hours(24);
    auto core = swarm::SwarmCore::create(io.get_executor(), *transport, config);
    auto behaviour =
        discovery::Behaviour::create(core->executor(), core->local_peer_id(), bootstrap);
    if (!behaviour) {
        std::fprintf(stderr, "discovery: %s\n", behaviour.error().message.c_str());
        return 1;
    }
    if (auto bound = core->listen_on(*multiaddr::Multiaddr::parse("/ip4/0.0.0.0/tcp/" + port));
        !bound) {
        std::fprintf(stderr, "listen: %s\n", bound.error().message.c_str());
        return 1;
    }
    std::printf("peer %s\n", core->local_peer_id().to_base58().c_str());
    std::fflush(stdout);

    auto node = std::make_shared<swarm::Swarm<discovery::Behaviour>>(core, std::move(*behaviour));
    auto stop = std::make_shared<bool>(false);
    boost::asio::co_spawn(
        node->executor(),
        [node, stop]() -> boost::asio::awaitable<void> {
            while (!*stop) {
                while (auto e = node->poll()) {
                    if (auto* c = std::get_if<discovery::ConnectionEstablished>(&*e)) {
                        std::printf("connected %s %s %u\n", c->peer.to_base58().c_str(),
                                    c->remote_ip.to_string().c_str(), c->remote_port);
                    } else if (auto* d = std::get_if<discovery::ConnectionClosed>(&*e)) {
                        std::printf("closed %s %s %u\n", d->peer.to_base58().c_str(),
                                    d->remote_ip.to_string().c_str(), d->remote_port);
                    }
                    std::fflush(stdout);
                }
                co_await node->wait();
            }
        },
        boost::asio::detached);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) {
        boost::asio::post(node->executor(), [node, stop, &io] {
            *stop = true;
            node->core().shutdown();
            io.stop();
        });
    });
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
    for (auto& t : workers) t.join();
    return 0;
}
