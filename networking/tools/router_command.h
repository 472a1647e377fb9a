#pragma once
// `tavix-p2p zenoh-router-config`: writes what a stock Zenoh router needs to carry this
// cluster's data plane between sites (see networking/data_plane/router_config.h): the
// authority certificate, a member certificate and its key in files beside the
// configuration, the key owner-only, and the configuration itself on stdout or in the
// file named by --output. The key never reaches stdout unless --inline-key asks.

#include "networking/tools/args.h"

namespace networking::tools {

inline constexpr const char* kRouterCaFile = "tavix-ca.pem";
inline constexpr const char* kRouterCertificateFile = "tavix-router.pem";
inline constexpr const char* kRouterKeyFile = "tavix-router.key";

int run_router_config(const Args& args);

}  // namespace networking::tools
