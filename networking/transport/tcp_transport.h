#pragma once
// The control-plane transport: TCP connections upgraded through pnet, Noise and yamux
// into an authenticated, multiplexed connection. Setup in either direction is bounded by
// kConnectionSetupTimeout from connect/accept to a running muxer.

#include "networking/crypto/cluster_key.h"
#include "networking/crypto/ed25519.h"
#include "networking/crypto/peer_id.h"
#include "networking/multiaddr/multiaddr.h"
#include "networking/transport/connection_id.h"
#include "networking/transport/tcp.h"
#include "networking/transport/upgrade.h"
#include "networking/transport/yamux/session.h"
#include "networking/util/log_targets.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace networking::transport {

// A peer that has not finished the handshake by then is gone or hostile; standard
// stacks use the same bound, so neither side waits for the other longer than this.
inline constexpr std::chrono::seconds kConnectionSetupTimeout{10};
inline constexpr std::string_view kTransportLogTarget = log_targets::kTransport;

struct Connection {
    std::string id;  // short, for log lines
    crypto::PeerId remote_peer;
    multiaddr::Multiaddr remote_addr;
    bool outbound = false;
    std::shared_ptr<yamux::YamuxSession> muxer;  // started
};

// Upgrades own what they use (the credentials, their own copies of addresses and
// bounds) and run on their connection's strand: a transport may be dropped while its
// upgrades are in flight, and they finish (or fail) on their own.
class Transport {
  public:
    // `key`: none for the process-wide cluster key, read at the first connection.
    Transport(crypto::Ed25519Keypair identity, std::optional<crypto::ClusterKey> key)
        : credentials_(std::make_shared<const UpgradeCredentials>(std::move(identity), key)) {}
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Dials a literal /ip4 or /ip6 TCP address; a trailing /p2p/ component names the peer
    // that must answer. The connection gets a fresh strand of `executor`.
    asio::awaitable<Result<Connection>> dial(asio::any_io_executor executor,
                                             multiaddr::Multiaddr addr) const;
    // Upgrades an accepted socket on its strand.
    asio::awaitable<Result<Connection>> upgrade_inbound(TcpAccepted accepted) const;

    // The first listener of each address family also gives the port our dials of that
    // family leave from (see tcp_dial), so a peer sees the address it would dial us at
    // and a bootstrap address it lists is recognised as connected.
    Result<std::unique_ptr<TcpListener>> listen(asio::any_io_executor executor,
                                                const multiaddr::Multiaddr& addr) const;
    // On by default. Two nodes that dial each other's listen ports at the same moment
    // (both hear the other by mDNS at once) then meet in a TCP simultaneous open, which
    // the Noise handshake settles (see noise_upgrade). Off: dials leave from ephemeral
    // ports. Set before the first dial.
    void set_port_reuse(bool on) { port_reuse_ = on; }

    const crypto::Ed25519Keypair& identity() const { return credentials_->identity; }
    crypto::PeerId local_peer() const {
        return crypto::PeerId::from_public_key(identity().public_key());
    }

    // Bound for tests and tools that need a shorter or longer setup limit. Set it before
    // the first dial or accept.
    void set_setup_timeout(std::chrono::steady_clock::duration t) { setup_timeout_ = t; }
    std::chrono::steady_clock::duration setup_timeout() const { return setup_timeout_; }

  private:
    std::optional<std::uint16_t> dial_port(const multiaddr::Multiaddr& addr) const;

    CredentialsPtr credentials_;
    std::chrono::steady_clock::duration setup_timeout_ = kConnectionSetupTimeout;
    bool port_reuse_ = true;
    // 0: no listener of that family yet.
    mutable std::atomic<std::uint16_t> listen_port_v4_{0};
    mutable std::atomic<std::uint16_t> listen_port_v6_{0};
};

// The transport with the process-wide cluster key, read at its first connection (not
// here). Our identities are always Ed25519, so creating the Noise configuration cannot
// fail; the Result keeps the shape callers expect.
Result<std::shared_ptr<Transport>> tcp_transport(const crypto::Ed25519Keypair& identity);
// Same with an explicit key (tests run nodes of several clusters in one process).
std::shared_ptr<Transport> tcp_transport_with_key(const crypto::Ed25519Keypair& identity,
                                                  const crypto::ClusterKey& key);

}  // namespace networking::transport
