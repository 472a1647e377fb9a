#pragma once
// The libp2p mDNS packets: the query for "_p2p._udp.local", our responses, and the
// reading of anyone's responses (ours, rust-, go- and js-libp2p's) into announced
// peers. Built to be read by all three: PTR answer to "<name>._p2p._udp.local", then
// in the additional section one TXT with a "dnsaddr=<addr>/p2p/<id>" string per
// address, an SRV to "<name>.local" and an A record for that host; no question
// section (a packet with a question is a query to rust-libp2p).

#include "networking/crypto/peer_id.h"
#include "networking/discovery/mdns/dns_message.h"
#include "networking/multiaddr/multiaddr.h"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace networking::discovery::mdns {

inline constexpr std::string_view kServiceName = "_p2p._udp.local";
inline constexpr std::string_view kMetaQueryName = "_services._dns-sd._udp.local";
inline constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";
// rust-libp2p reads into a 4096-byte buffer and drops what does not fit, so every
// packet we send stays within it; more addresses go into further packets.
inline constexpr std::size_t kMaxPacketSize = 4096;
// go-libp2p's registration uses this placeholder port; ours names our first TCP port
// when there is one. Nobody dials it: the TXT strings carry the addresses.
inline constexpr std::uint16_t kFallbackSrvPort = 4001;
// A response carries one PTR per announced peer; real ones carry one. PTR answers past
// this many per packet are not read, whether or not the earlier ones named anybody.
inline constexpr std::size_t kMaxAnnouncementsPerPacket = 16;
// A peer's addresses as read from one announcement; the rest are ignored.
inline constexpr std::size_t kMaxAddressesPerAnnouncement = 16;

// Our query: id 0, one PTR question for the service, no unicast-response bit.
std::vector<std::uint8_t> build_query();

struct ResponseInput {
    std::string_view peer_name;  // the random label, 32 to 63 alphanumerics
    const crypto::PeerId* peer = nullptr;
    std::span<const multiaddr::Multiaddr> addresses;  // without /p2p/
    boost::asio::ip::address_v4 interface_address;    // A record, and replaces 0.0.0.0
    std::uint32_t ttl = 0;
};

// One packet or more (each within kMaxPacketSize), each repeating the PTR, SRV and A
// records and carrying its share of the TXT strings. Addresses whose string would
// exceed 255 bytes are left out, as rust-libp2p does.
std::vector<std::vector<std::uint8_t>> build_responses(const ResponseInput& input);

// The DNS-SD meta-query answer: "_services._dns-sd._udp.local" PTR "_p2p._udp.local".
std::vector<std::uint8_t> build_meta_response(std::uint32_t ttl);

struct Classification {
    bool asks_for_peers = false;     // a query naming "_p2p._udp.local"
    bool asks_for_services = false;  // a DNS-SD meta-query
    bool is_response = false;        // records to read as announcements
};
// A packet with questions and the response bit clear is a query; anything else with
// records is read as a response (rust-libp2p sets the bit, others may not).
Classification classify(const Message& message);

struct Announcement {
    crypto::PeerId peer;
    std::vector<multiaddr::Multiaddr> addresses;  // as advertised, without /p2p/
    std::uint32_t ttl = 0;                        // the PTR record's
};

// What reading one packet cost, for tests and the fuzz target to hold to its bounds.
struct ReadWork {
    std::size_t ptrs_read = 0;       // PTR answers looked at (at most kMaxAnnouncementsPerPacket)
    std::size_t strings_parsed = 0;  // TXT strings parsed as multiaddrs (each at most once)
};

// Peers a response announces, other than `local`. Per PTR answer for the service,
// the TXT records owned by its target (answer or additional section) give the
// strings; a string that is no "dnsaddr=" multiaddr ending in /p2p/<id>, or names a
// different peer than the first good one, is skipped. The TXT records are grouped by
// owner once per packet and a group's strings are parsed only when a PTR first names
// it, so the work is linear in the packet whatever its mix of PTR and TXT records.
std::vector<Announcement> read_announcements(const Message& message, const crypto::PeerId& local,
                                             ReadWork* work = nullptr);

// The address as reachable from us: its leading IP or DNS component replaced by the
// source of the packet that announced it (so loopback and wildcard addresses, and
// addresses on other links, become the sender's address on this link). Addresses not
// starting with an IP or DNS component are returned unchanged.
std::optional<multiaddr::Multiaddr> rewrite_to_source(const multiaddr::Multiaddr& advertised,
                                                      boost::asio::ip::address_v4 source);

}  // namespace networking::discovery::mdns
