#pragma once
// IPv4 interface addresses from rtnetlink: the request that dumps them, and the
// reading of dump replies and RTM_NEWADDR/RTM_DELADDR notifications. Pure functions
// over bytes; the socket lives in AddressWatcher.

#include "networking/util/result.h"

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace networking::discovery::mdns {

struct AddressChange {
    enum class Kind { added, removed, dump_done, overrun } kind;
    std::uint32_t interface_index = 0;
    boost::asio::ip::address_v4 address;
    // The subnet the address lies in, and on a point-to-point link the far end: what
    // counts as on-link for packets read on this address.
    std::uint8_t prefix_length = 32;
    std::optional<boost::asio::ip::address_v4> peer;
    bool operator==(const AddressChange&) const = default;
};

// An RTM_GETADDR dump request for AF_INET with the given sequence number.
std::vector<std::uint8_t> address_dump_request(std::uint32_t sequence);

// Everything one netlink datagram says about IPv4 addresses. Loopback addresses are
// left out (mDNS never runs there); other families and message types are skipped.
// An NLMSG_ERROR carrying an error fails.
Result<std::vector<AddressChange>> parse_address_messages(std::span<const std::uint8_t> datagram);

}  // namespace networking::discovery::mdns
