#include "networking/transport/tcp_transport.h"

#include "networking/multiaddr/ext.h"
#include "networking/transport/failure_summary.h"
#include "networking/transport/stream_util.h"
#include "networking/transport/upgrade.h"
#include "networking/util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace networking::transport {
namespace {

struct Setup {
    CredentialsPtr credentials;
    std::chrono::steady_clock::duration timeout;
    std::string id;
    bool outbound = false;
    std::optional<crypto::PeerId> expected;  // outbound: the /p2p/ peer, if named
    multiaddr::Multiaddr remote;
    std::optional<std::uint16_t> local_port;  // outbound: the port to leave from, if any
};

// The whole upgrade on the TCP stream's strand: a watchdog on that same strand closes the
// socket at the deadline (every stage then fails on its pending I/O), reaching it only
// weakly, so it never touches a stream that is gone. (In an optional only because
// co_spawn hands results over by default construction, which a Connection lacks.)
asio::awaitable<std::optional<Result<Connection>>> upgrade_on_strand(std::unique_ptr<TcpStream> tcp,
                                                                     Setup setup) {
    Deadline deadline(tcp->executor(), setup.timeout, tcp->closer());
    auto stages = setup.outbound
                      ? secure_outbound(std::move(tcp), setup.credentials, setup.expected, setup.id)
                      : secure_inbound(std::move(tcp), setup.credentials, setup.id);
    auto secured = co_await std::move(stages);
    const bool timed_out = deadline.expired();
    deadline.disarm();
    if (timed_out) {
        if (secured) secured->stream->close();
        secured = fail(ErrorKind::timeout, "connection setup timed out");
    }
    const char* direction = setup.outbound ? "outbound connection to" : "inbound connection from";
    if (!secured) {
        // Anyone who reaches the port can fail inbound upgrades at will: see FailureSummary.
        static FailureSummary inbound_failures("inbound connection upgrades");
        const auto verdict =
            setup.outbound
                ? FailureSummary::Verdict{true, {}}
                : inbound_failures.record(secured.error(), std::chrono::steady_clock::now());
        if (verdict.summary) log::info(kTransportLogTarget, "{}", *verdict.summary);
        log::emit(kTransportLogTarget, verdict.in_full ? log::Level::info : log::Level::debug,
                  "[{}] {} {} failed: {}", setup.id, direction, setup.remote.to_string(),
                  secured.error().message);
        co_return std::unexpected(secured.error());
    }
    auto session =
        yamux::YamuxSession::create(std::move(secured->stream), secured->initiator, setup.id);
    session->start();
    log::debug(kTransportLogTarget, "[{}] {} {} at {}", setup.id,
               setup.outbound ? "connected to" : "accepted", secured->remote.to_base58(),
               setup.remote.to_string());
    co_return Connection{setup.id, std::move(secured->remote), std::move(setup.remote),
                         setup.outbound, std::move(session)};
}

asio::awaitable<Result<Connection>> dial_connection(Setup setup, asio::any_io_executor executor,
                                                    multiaddr::Multiaddr addr) {
    // The connect itself counts against the setup bound too.
    const auto started = std::chrono::steady_clock::now();
    auto tcp = co_await tcp_dial(executor, addr, setup.timeout, setup.local_port);
    if (!tcp) {
        log::debug(kTransportLogTarget, "[{}] dial {} failed: {}", setup.id, addr.to_string(),
                   tcp.error().message);
        co_return std::unexpected(tcp.error());
    }
    setup.timeout -= std::chrono::steady_clock::now() - started;
    auto strand = (*tcp)->executor();
    auto r = co_await asio::co_spawn(strand, upgrade_on_strand(std::move(*tcp), std::move(setup)),
                                     asio::use_awaitable);
    co_return std::move(*r);
}

asio::awaitable<Result<Connection>> inbound_connection(Setup setup, TcpAccepted accepted) {
    auto strand = accepted.stream->executor();
    auto r = co_await asio::co_spawn(
        strand, upgrade_on_strand(std::move(accepted.stream), std::move(setup)),
        asio::use_awaitable);
    co_return std::move(*r);
}

}  // namespace

// Both take their copies here, before the coroutine starts: nothing of `this` is used
// after.
asio::awaitable<Result<Connection>> Transport::dial(asio::any_io_executor executor,
                                                    multiaddr::Multiaddr addr) const {
    Setup setup{credentials_, setup_timeout_, next_connection_id(), true, addr.peer_id(),
                {},           dial_port(addr)};
    if (auto tcp = multiaddr::try_to_tcp_addr(addr)) setup.remote = multiaddr::from_tcp_addr(*tcp);
    return dial_connection(std::move(setup), std::move(executor), std::move(addr));
}

Result<std::unique_ptr<TcpListener>> Transport::listen(asio::any_io_executor executor,
                                                       const multiaddr::Multiaddr& addr) const {
    auto listener = TcpListener::listen(std::move(executor), addr);
    if (listener) {
        if (auto tcp = multiaddr::try_to_tcp_addr((*listener)->local_addr())) {
            auto& port = tcp->ip.is_v4() ? listen_port_v4_ : listen_port_v6_;
            std::uint16_t none = 0;
            port.compare_exchange_strong(none, tcp->port);
        }
    }
    return listener;
}

std::optional<std::uint16_t> Transport::dial_port(const multiaddr::Multiaddr& addr) const {
    if (!port_reuse_) return std::nullopt;
    auto tcp = multiaddr::try_to_tcp_addr(addr);
    if (!tcp) return std::nullopt;
    const std::uint16_t port = (tcp->ip.is_v4() ? listen_port_v4_ : listen_port_v6_).load();
    if (port == 0) return std::nullopt;
    return port;
}

asio::awaitable<Result<Connection>> Transport::upgrade_inbound(TcpAccepted accepted) const {
    Setup setup{credentials_, setup_timeout_, next_connection_id(),
                false,        std::nullopt,   multiaddr::from_tcp_addr(accepted.remote),
                std::nullopt};
    return inbound_connection(std::move(setup), std::move(accepted));
}

Result<std::shared_ptr<Transport>> tcp_transport(const crypto::Ed25519Keypair& identity) {
    return std::make_shared<Transport>(identity.clone(), std::nullopt);
}

std::shared_ptr<Transport> tcp_transport_with_key(const crypto::Ed25519Keypair& identity,
                                                  const crypto::ClusterKey& key) {
    return std::make_shared<Transport>(identity.clone(), key);
}

}  // namespace networking::transport
