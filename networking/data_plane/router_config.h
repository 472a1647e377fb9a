#pragma once
// Configuration for a stock Zenoh router that cluster members accept: the cluster's
// mutual TLS with a member certificate under the cluster's authority, the members' own
// access rules, and no scouting. Lets sites on different subnets meet through one
// router instead of multicast, which stops at each subnet's edge.

#include "networking/data_plane/trust.h"
#include "networking/util/result.h"
#include "networking/util/secret.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace networking::data_plane {

// Where the router is told to listen when the operator names nothing: every IPv4
// interface on Zenoh's usual port, the one TCP port a site has to open.
inline constexpr std::string_view kDefaultRouterListen = "tls/0.0.0.0:7447";

// Absolute paths of the PEM files the configuration names. The key file holds the
// router's member key and must stay readable by its owner only.
struct RouterFiles {
    std::string ca_certificate;
    std::string certificate;
    std::string private_key;
};

// The router's configuration as JSON5 text (Zenoh's own configuration format, read by
// zenohd and by any Zenoh session opened from a file). Its key is named by path, or,
// when `inline_key` holds it, carried in the text itself as base64; the text is kept as
// a secret either way. Fails when no endpoint is given or one is not "tls/".
//
// `site_interfaces` are the router's network interfaces, each leading to a site of its
// own. Zenoh routers forward between their subregions only: members under one
// subregion are taken to reach each other directly, as on one LAN. So the members that
// arrive on each named interface form a subregion, and whatever arrives elsewhere
// shares one more. With no interface named, every member shares one subregion and the
// router joins nothing.
Result<SecretString> router_config(std::span<const std::string> listen_endpoints,
                                   const RouterFiles& files, std::string_view member_name,
                                   std::span<const std::string> site_interfaces,
                                   const SecretString* inline_key = nullptr);

}  // namespace networking::data_plane
