#pragma once
// The connection upgrade pipeline below the muxer, one function per direction:
//   TCP -> pnet -> multistream-select(/noise) -> Noise -> multistream-select(/yamux/1.0.0)
// The dialer uses the lazy multistream form (its proposal goes out without waiting for
// the answer); the listener answers. Neither has a timeout: the caller bounds the whole
// setup (see tcp_transport).

#include "networking/crypto/ed25519.h"
#include "networking/crypto/peer_id.h"
#include "networking/transport/byte_stream.h"
#include "networking/crypto/cluster_key.h"

#include <optional>

namespace networking::transport {

inline constexpr const char* kMuxerProtocol = "/yamux/1.0.0";
inline constexpr const char* kSecurityProtocol = "/noise";

struct SecuredStream {
    crypto::PeerId remote;
    ByteStreamPtr stream;  // the muxer's byte stream, "/yamux/1.0.0" agreed
};

// `connection_id` only labels log lines. `expected` is the peer named by the dialled address's /p2p/ component, if any; a
// different authenticated peer fails the upgrade.
asio::awaitable<Result<SecuredStream>> secure_outbound(ByteStreamPtr tcp,
                                                       const crypto::Ed25519Keypair& identity,
                                                       const crypto::ClusterKey& key,
                                                       std::optional<crypto::PeerId> expected,
                                                       std::string connection_id = {});

asio::awaitable<Result<SecuredStream>> secure_inbound(ByteStreamPtr tcp,
                                                      const crypto::Ed25519Keypair& identity,
                                                      const crypto::ClusterKey& key,
                                                      std::string connection_id = {});

}  // namespace networking::transport
