#include "networking/transport/tcp_transport.h"

#include "networking/multiaddr/ext.h"
#include "networking/transport/stream_util.h"
#include "networking/transport/upgrade.h"
#include "networking/util/log.h"

#include <atomic>

namespace networking::transport {
namespace {

// Runs the upgrade with the TCP socket reachable by a watchdog that closes it at the
// deadline; every stage then fails on its pending I/O.
asio::awaitable<Result<SecuredStream>> bounded(
    std::unique_ptr<TcpStream> tcp, std::chrono::steady_clock::duration timeout,
    std::function<asio::awaitable<Result<SecuredStream>>(ByteStreamPtr)> run) {
    TcpStream* raw = tcp.get();
    auto alive = std::make_shared<bool>(true);
    Deadline deadline(tcp->executor(), timeout, [raw, alive] {
        if (*alive) raw->close();
    });
    auto r = co_await run(std::move(tcp));
    // From here on the socket belongs to the result (or is gone): the watchdog must not
    // touch it.
    *alive = false;
    const bool timed_out = deadline.expired();
    deadline.disarm();
    if (timed_out) {
        if (r) r->stream->close();
        co_return fail("connection setup timed out");
    }
    co_return r;
}

}  // namespace

asio::awaitable<Result<Connection>> Transport::dial(asio::any_io_executor executor,
                                                    const multiaddr::Multiaddr& addr) {
    const std::string id = next_connection_id();
    std::optional<crypto::PeerId> expected = addr.peer_id();
    // The connect itself counts against the setup bound too.
    auto tcp_addr = multiaddr::try_to_tcp_addr(addr);
    const auto started = std::chrono::steady_clock::now();
    auto tcp = co_await tcp_dial(executor, addr, setup_timeout_);
    if (!tcp) {
        log::debug(kTransportLogTarget, "[{}] dial {} failed: {}", id, addr.to_string(), tcp.error().message);
        co_return std::unexpected(tcp.error());
    }
    const auto left = setup_timeout_ - (std::chrono::steady_clock::now() - started);
    auto secured = co_await bounded(std::move(*tcp), left,
                                    [this, &expected, &id](ByteStreamPtr s) {
                                        return secure_outbound(std::move(s), identity_, key_, expected, id);
                                    });
    if (!secured) {
        log::info(kTransportLogTarget, "[{}] outbound connection to {} failed: {}", id,
                  addr.to_string(), secured.error().message);
        co_return std::unexpected(secured.error());
    }
    auto session = yamux::YamuxSession::create(std::move(secured->stream), true, id);
    session->start();
    log::debug(kTransportLogTarget, "[{}] connected to {} at {}", id, secured->remote.to_base58(),
               addr.to_string());
    co_return Connection{id, std::move(secured->remote),
                         multiaddr::from_tcp_addr(*tcp_addr), true, std::move(session)};
}

asio::awaitable<Result<Connection>> Transport::upgrade_inbound(TcpAccepted accepted) {
    const std::string id = next_connection_id();
    const auto remote = multiaddr::from_tcp_addr(accepted.remote);
    auto secured = co_await bounded(std::move(accepted.stream), setup_timeout_,
                                    [this, &id](ByteStreamPtr s) {
                                        return secure_inbound(std::move(s), identity_, key_, id);
                                    });
    if (!secured) {
        log::info(kTransportLogTarget, "[{}] inbound connection from {} failed: {}", id,
                  remote.to_string(), secured.error().message);
        co_return std::unexpected(secured.error());
    }
    auto session = yamux::YamuxSession::create(std::move(secured->stream), false, id);
    session->start();
    log::debug(kTransportLogTarget, "[{}] accepted {} from {}", id, secured->remote.to_base58(),
               remote.to_string());
    co_return Connection{id, std::move(secured->remote), remote, false, std::move(session)};
}

Result<std::shared_ptr<Transport>> tcp_transport(const crypto::Ed25519Keypair& identity) {
    return tcp_transport_with_key(identity, crypto::PNET_PRESHARED_KEY());
}

std::shared_ptr<Transport> tcp_transport_with_key(const crypto::Ed25519Keypair& identity,
                                                  const crypto::ClusterKey& key) {
    return std::make_shared<Transport>(identity.clone(), key);
}

}  // namespace networking::transport
