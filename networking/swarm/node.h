#pragma once
// A minimal libp2p host over our transport: listens, dials, serves inbound streams by
// protocol and pings every connection. The tavix-p2p tool, the transport tests and the
// benchmarks run it; the swarm proper is built elsewhere. Run its executor on one thread.

#include "networking/protocols/echo.h"
#include "networking/protocols/perf.h"
#include "networking/protocols/ping.h"
#include "networking/swarm/stream_router.h"
#include "networking/transport/tcp_transport.h"

#include <functional>
#include <map>
#include <memory>

namespace networking::swarm {

namespace asio = boost::asio;
using transport::Connection;

using protocols::kEchoProtocol;
using protocols::kPerfProtocol;

struct NodeOptions {
    crypto::ClusterKey key{};
    bool ping = true;
    protocols::PingConfig ping_config{};
    std::chrono::steady_clock::duration setup_timeout = transport::kConnectionSetupTimeout;
};

// Cluster key from TAVIX_LIBP2P_NAMESPACE, as the node module does.
NodeOptions default_options();

class Node : public std::enable_shared_from_this<Node> {
public:
    static std::shared_ptr<Node> create(asio::any_io_executor executor, crypto::Ed25519Keypair identity,
                                        NodeOptions options);

    // Configure handlers before the first listen or dial. Echo and perf are preinstalled
    // (and ping when enabled).
    StreamRouter& router() { return *router_; }

    Result<multiaddr::Multiaddr> listen(const multiaddr::Multiaddr& addr);
    asio::awaitable<Result<std::shared_ptr<const Connection>>> dial(const multiaddr::Multiaddr& addr);

    crypto::PeerId peer_id() const { return transport_->local_peer(); }
    std::size_t connection_count() const { return connections_.size(); }
    std::size_t failed_inbound() const { return failed_inbound_; }
    void stop();

    std::function<void(const std::string& connection_id, const protocols::PingOutcome&)> on_ping;
    std::function<void(const Connection&, bool established)> on_connection;

private:
    Node(asio::any_io_executor executor, crypto::Ed25519Keypair identity, NodeOptions options);
    asio::awaitable<void> accept_loop();
    std::shared_ptr<const Connection> adopt(Connection conn);

    struct Entry {
        std::shared_ptr<const Connection> conn;
        std::shared_ptr<protocols::Pinger> pinger;
    };

    asio::any_io_executor executor_;
    NodeOptions options_;
    std::shared_ptr<transport::Transport> transport_;
    std::shared_ptr<StreamRouter> router_;
    std::unique_ptr<transport::TcpListener> listener_;
    std::map<std::string, Entry> connections_;
    std::size_t failed_inbound_ = 0;
    bool stopped_ = false;
};

}  // namespace networking::swarm
