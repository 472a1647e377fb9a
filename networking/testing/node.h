#pragma once
// A small host on the production swarm, for tests, the transport benchmark and tools
// that need a plain libp2p node: it listens, dials, answers inbound streams through a
// StreamRouter (echo, perf and ping preinstalled) and pings every connection. Underneath
// is the same SwarmCore (acceptor, pool, limits) the control plane runs, driven by a
// behaviour that keeps every connection.
//
// Its executor may be run by any number of threads: the swarm's state lives on its
// strand, each connection on its own; callbacks (on_ping, on_connection) run on the
// swarm's strand.

#include "networking/protocols/echo.h"
#include "networking/protocols/perf.h"
#include "networking/protocols/ping.h"
#include "networking/swarm/stream_router.h"
#include "networking/swarm/swarm.h"
#include "networking/transport/acceptor.h"
#include "networking/transport/tcp_transport.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace networking::testing {

namespace asio = boost::asio;
using swarm::StreamRouter;
using transport::Connection;

using protocols::kEchoProtocol;
using protocols::kPerfProtocol;

struct NodeOptions {
    // None: the process-wide key (TAVIX_LIBP2P_NAMESPACE), read at the first connection.
    std::optional<crypto::ClusterKey> key;
    bool ping = true;
    protocols::PingConfig ping_config{};
    std::chrono::steady_clock::duration setup_timeout = transport::kConnectionSetupTimeout;
    // None: the production limits for this process's descriptors.
    std::optional<swarm::Limits> limits;
};

// The process-wide cluster key, as the node module uses.
NodeOptions default_options();

class NodeBehaviour;

class Node : public std::enable_shared_from_this<Node> {
  public:
    static std::shared_ptr<Node> create(asio::any_io_executor executor,
                                        crypto::Ed25519Keypair identity, NodeOptions options);
    ~Node();

    // Configure handlers before the first listen or dial. Echo and perf are preinstalled
    // (and ping when enabled).
    StreamRouter& router() { return *router_; }

    Result<multiaddr::Multiaddr> listen(const multiaddr::Multiaddr& addr);
    // A dial through the swarm (any peer condition; a /p2p/ suffix names the peer that
    // must answer): the connection once established, or why not.
    asio::awaitable<Result<std::shared_ptr<const Connection>>> dial(multiaddr::Multiaddr addr);

    crypto::PeerId peer_id() const { return transport_->local_peer(); }
    // Readable from any thread.
    std::size_t connection_count() const { return connection_count_.load(); }
    std::size_t failed_inbound() const { return core_ ? core_->failed_inbound() : 0; }
    // Inbound connections in upgrade, and those closed at once because too many were.
    std::size_t pending_inbound() const { return core_ ? core_->pending_inbound() : 0; }
    std::uint64_t refused_inbound() const { return core_ ? core_->refused_inbound() : 0; }
    // Stops listening (upgrades in flight end at once) and closes every connection. Any
    // thread; takes effect on the swarm's strand.
    void stop();

    std::function<void(const std::string& connection_id, const protocols::PingOutcome&)> on_ping;
    std::function<void(const Connection&, bool established)> on_connection;

    // Settings for the listener's acceptor; before listen().
    transport::AcceptorOptions acceptor_options{};

  private:
    friend class NodeBehaviour;
    Node(asio::any_io_executor executor, crypto::Ed25519Keypair identity, NodeOptions options);
    // Builds the swarm at the first listen or dial (handlers and options are final then).
    void ensure_swarm();
    static asio::awaitable<void> drive(std::weak_ptr<Node> weak,
                                       std::shared_ptr<swarm::SwarmCore> core);

    asio::any_io_executor executor_;
    NodeOptions options_;
    std::shared_ptr<transport::Transport> transport_;
    std::shared_ptr<StreamRouter> router_;
    std::shared_ptr<swarm::SwarmCore> core_;
    std::unique_ptr<swarm::Swarm<NodeBehaviour>> swarm_;  // used on the swarm's strand only
    std::atomic<std::size_t> connection_count_{0};
    bool stopped_ = false;  // on the swarm's strand
};

}  // namespace networking::testing
