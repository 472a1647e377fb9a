#pragma once
// The cluster key: 32 bytes derived from the cluster namespace. It encrypts every
// control-plane connection (pnet) and seeds the data plane's trust material.

#include "networking/util/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace networking::crypto {

using ClusterKey = std::array<std::uint8_t, 32>;

// Environment variable that names the cluster.
inline constexpr const char* kNamespaceVariable = "TAVIX_LIBP2P_NAMESPACE";

// Fixed inputs of the derivation: every node that is to join the same clusters must
// use these exact bytes.
inline constexpr std::string_view kNetworkLabel = "tavix-discovery-network";  // 23 bytes
inline constexpr std::string_view kKeyVersion = "pnet-1";                     // 6 bytes
static_assert(kNetworkLabel.size() == 23 && kKeyVersion.size() == 6);

// SHA3-256(label || version [|| 0x00 || namespace]). No namespace and the empty
// namespace give different keys.
ClusterKey preshared_key_for(std::optional<std::string_view> cluster_namespace);

// The namespace as the environment gives it: absent, or present but not valid UTF-8,
// gives none.
std::optional<std::string> namespace_from_environment();

// The process-wide key: computed from the environment on first use (thread-safe,
// exactly once), fixed for the life of the process.
const ClusterKey& PNET_PRESHARED_KEY();

}  // namespace networking::crypto
