#pragma once
// A minimal libp2p host over our transport: listens, dials, serves inbound streams by
// protocol and pings every connection. The tavix-p2p tool, the transport tests and the
// benchmarks run it; the swarm proper is built elsewhere. Its executor may be run by any
// number of threads: the node's own state lives on a strand of it, each connection on
// its own strand; callbacks (on_ping, on_connection) run on the node's strand.

#include "networking/protocols/echo.h"
#include "networking/protocols/perf.h"
#include "networking/protocols/ping.h"
#include "networking/swarm/stream_router.h"
#include "networking/transport/acceptor.h"
#include "networking/transport/tcp_transport.h"

#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace networking::swarm {

namespace asio = boost::asio;
using transport::Connection;

using protocols::kEchoProtocol;
using protocols::kPerfProtocol;

struct NodeOptions {
    // None: the process-wide key (TAVIX_LIBP2P_NAMESPACE), read at the first connection.
    std::optional<crypto::ClusterKey> key;
    bool ping = true;
    protocols::PingConfig ping_config{};
    std::chrono::steady_clock::duration setup_timeout = transport::kConnectionSetupTimeout;
};

// The process-wide cluster key, as the node module uses.
NodeOptions default_options();

class Node : public std::enable_shared_from_this<Node> {
public:
    static std::shared_ptr<Node> create(asio::any_io_executor executor, crypto::Ed25519Keypair identity,
                                        NodeOptions options);
    ~Node();

    // Configure handlers before the first listen or dial. Echo and perf are preinstalled
    // (and ping when enabled).
    StreamRouter& router() { return *router_; }

    Result<multiaddr::Multiaddr> listen(const multiaddr::Multiaddr& addr);
    asio::awaitable<Result<std::shared_ptr<const Connection>>> dial(multiaddr::Multiaddr addr);

    crypto::PeerId peer_id() const { return transport_->local_peer(); }
    // Readable from any thread.
    std::size_t connection_count() const { return connection_count_.load(); }
    std::size_t failed_inbound() const { return failed_inbound_.load(); }
    // Inbound connections in upgrade, and those closed at once because too many were.
    std::size_t pending_inbound() const { return acceptor_ ? acceptor_->pending() : 0; }
    std::uint64_t refused_inbound() const { return acceptor_ ? acceptor_->refused() : 0; }
    // Stops listening (upgrades in flight end at once) and closes every connection. Any
    // thread; takes effect on the node's strand.
    void stop();

    std::function<void(const std::string& connection_id, const protocols::PingOutcome&)> on_ping;
    std::function<void(const Connection&, bool established)> on_connection;

    // Settings for the listener's acceptor; before listen().
    transport::AcceptorOptions acceptor_options{};

private:
    Node(asio::any_io_executor executor, crypto::Ed25519Keypair identity, NodeOptions options);
    static asio::awaitable<void> take_inbound(std::weak_ptr<Node> weak,
                                              std::shared_ptr<transport::Acceptor> acceptor);
    static asio::awaitable<Result<std::shared_ptr<const Connection>>> adopt_on_strand(std::shared_ptr<Node> self,
                                                                                      Connection conn);
    // On strand_.
    std::shared_ptr<const Connection> adopt(Connection conn);
    void forget(const std::string& connection_id);

    struct Entry {
        std::shared_ptr<const Connection> conn;
        std::shared_ptr<protocols::Pinger> pinger;
    };

    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    bool ping_;
    protocols::PingConfig ping_config_;
    std::shared_ptr<transport::Transport> transport_;
    std::shared_ptr<StreamRouter> router_;
    std::shared_ptr<transport::Acceptor> acceptor_;  // set by listen()
    // On strand_.
    std::map<std::string, Entry> connections_;
    bool stopped_ = false;
    std::atomic<std::size_t> connection_count_{0};
    std::atomic<std::size_t> failed_inbound_{0};
};

}  // namespace networking::swarm
