#pragma once
// The connection upgrade pipeline below the muxer, one function per direction:
//   TCP -> pnet -> multistream-select(/noise) -> Noise -> multistream-select(/yamux/1.0.0)
// The dialer uses the lazy multistream form (its proposal goes out without waiting for
// the answer); the listener answers. Neither has a timeout: the caller bounds the whole
// setup (see tcp_transport).

#include "networking/crypto/cluster_key.h"
#include "networking/crypto/ed25519.h"
#include "networking/crypto/peer_id.h"
#include "networking/transport/byte_stream.h"

#include "networking/util/secret.h"

#include <memory>
#include <optional>
#include <string>

namespace networking::transport {

inline constexpr const char* kMuxerProtocol = "/yamux/1.0.0";
inline constexpr const char* kSecurityProtocol = "/noise";

struct SecuredStream {
    crypto::PeerId remote;
    ByteStreamPtr stream;  // the muxer's byte stream, "/yamux/1.0.0" agreed
    // Whether we take the dialer's part in the muxer: false for inbound connections and
    // for a dial that met the peer's own dial in a simultaneous open and lost the
    // tie-break (see noise_upgrade).
    bool initiator = true;
};

// What an upgrade needs from its transport. Every upgrade in flight holds it, so
// dropping the transport (or the node) while upgrades run leaves them valid.
struct UpgradeCredentials {
    crypto::Ed25519Keypair identity;
    // None: the process-wide cluster key, read at the first connection (pnet_upgrade).
    std::optional<crypto::ClusterKey> key;

    UpgradeCredentials(crypto::Ed25519Keypair id, std::optional<crypto::ClusterKey> k)
        : identity(std::move(id)), key(k) {}
    ~UpgradeCredentials() {
        if (key) wipe(key->data(), key->size());
    }
    UpgradeCredentials(const UpgradeCredentials&) = delete;
    UpgradeCredentials& operator=(const UpgradeCredentials&) = delete;
};
using CredentialsPtr = std::shared_ptr<const UpgradeCredentials>;

// `connection_id` only labels log lines. `expected` is the peer named by the dialled
// address's /p2p/ component, if any; a different authenticated peer fails the upgrade.
asio::awaitable<Result<SecuredStream>> secure_outbound(ByteStreamPtr tcp,
                                                       CredentialsPtr credentials,
                                                       std::optional<crypto::PeerId> expected,
                                                       std::string connection_id = {});

asio::awaitable<Result<SecuredStream>> secure_inbound(ByteStreamPtr tcp, CredentialsPtr credentials,
                                                      std::string connection_id = {});

}  // namespace networking::transport
