#pragma once
// Multiaddr helpers the swarm and the discovery tables need.

#include "networking/multiaddr/multiaddr.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>

namespace networking::multiaddr {

struct TcpAddr {
    boost::asio::ip::address ip;
    std::uint16_t port;

    bool operator==(const TcpAddr&) const = default;
};

// (IP, port) when the address starts with /ip4 or /ip6 followed by /tcp; anything after
// the port (a /p2p/ suffix) is ignored. Otherwise nothing.
std::optional<TcpAddr> try_to_tcp_addr(const Multiaddr& addr);

// "/ip4/a.b.c.d/tcp/p" or "/ip6/.../tcp/p" for an endpoint.
Multiaddr from_tcp_addr(const TcpAddr& addr);

}  // namespace networking::multiaddr
