#pragma once
// A minimal libp2p host over our transport: listens, dials, serves inbound streams by
// protocol and pings every connection. The tavix-p2p tool, the transport tests and the
// benchmarks run it; the swarm proper is built elsewhere. Run its executor on one thread.

#include "networking/discovery/ping.h"
#include "networking/transport/stream_router.h"
#include "networking/transport/tcp_transport.h"

#include <functional>
#include <map>
#include <memory>

namespace networking::tools {

namespace asio = boost::asio;
using transport::Connection;

inline constexpr const char* kEchoProtocol = "/tavix/echo/1.0.0";
inline constexpr const char* kPerfProtocol = "/perf/1.0.0";

struct NodeOptions {
    transport::ClusterKey key{};
    bool ping = true;
    discovery::PingConfig ping_config{};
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
    transport::StreamRouter& router() { return *router_; }

    Result<multiaddr::Multiaddr> listen(const multiaddr::Multiaddr& addr);
    asio::awaitable<Result<std::shared_ptr<const Connection>>> dial(const multiaddr::Multiaddr& addr);

    crypto::PeerId peer_id() const { return transport_->local_peer(); }
    std::size_t connection_count() const { return connections_.size(); }
    std::size_t failed_inbound() const { return failed_inbound_; }
    void stop();

    std::function<void(const std::string& connection_id, const discovery::PingOutcome&)> on_ping;
    std::function<void(const Connection&, bool established)> on_connection;

private:
    Node(asio::any_io_executor executor, crypto::Ed25519Keypair identity, NodeOptions options);
    asio::awaitable<void> accept_loop();
    std::shared_ptr<const Connection> adopt(Connection conn);

    struct Entry {
        std::shared_ptr<const Connection> conn;
        std::shared_ptr<discovery::Pinger> pinger;
    };

    asio::any_io_executor executor_;
    NodeOptions options_;
    std::shared_ptr<transport::Transport> transport_;
    std::shared_ptr<transport::StreamRouter> router_;
    std::unique_ptr<transport::TcpListener> listener_;
    std::map<std::string, Entry> connections_;
    std::size_t failed_inbound_ = 0;
    bool stopped_ = false;
};

// Echo handler: writes back everything until the dialer closes its side.
asio::awaitable<void> echo_responder(transport::ByteStreamPtr stream);
// perf handler: reads the 8-byte big-endian download size, drains the upload, then
// sends that many bytes.
asio::awaitable<void> perf_responder(transport::ByteStreamPtr stream);

struct PerfResult {
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::chrono::nanoseconds upload_time{};
    std::chrono::nanoseconds download_time{};
};
// The perf client side on an open "/perf/1.0.0" stream.
asio::awaitable<Result<PerfResult>> perf_run(transport::ByteStream& stream, std::uint64_t upload,
                                             std::uint64_t download);

}  // namespace networking::tools
