#pragma once
// The discovered (peer, address) pairs with their expiry. Anyone on the LAN can
// announce anything, so the table is bounded and decides who stays when it is full:
//
// - kMaxPeers peers of kMaxAddressesPerPeer addresses each: at most 4,096 addresses,
//   about 1 MiB of heap however the LAN behaves (bench/mdns measures it).
// - kMaxPeersPerSource peers per sending IPv4 address: one host flooding identities
//   fills its own share and is then ignored; since every address is rewritten to the
//   sender's IP, its peers could only ever be dialled at that one host anyway.
// - When the table is full, a newcomer is still admitted (so a real peer announcing
//   itself during a flood is reported and dialled) and the peer that goes is the
//   newest arrival of the largest sender group. Peers known before a flood started stay
//   until their own TTL runs out; the churn falls on the flood's own entries.
// - A peer's address beyond its share replaces that peer's soonest-expiring address.
//
// Expiry is max(old, new) per pair, so a TTL of 0 neither adds nor shortens anything,
// and TTLs are capped so a stranger cannot pin a slot for days.

#include "networking/discovery/mdns/events.h"

#include <boost/asio/ip/address_v4.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

namespace networking::discovery::mdns {

inline constexpr std::size_t kMaxPeers = 256;
inline constexpr std::size_t kMaxAddressesPerPeer = 16;
inline constexpr std::size_t kMaxPeersPerSource = 16;
// The longest TTL honoured; our own is 2,500 s and go-libp2p's 3,200 s.
inline constexpr std::chrono::seconds kMaxTtl{3600};

struct TableLimits {
    std::size_t max_peers = kMaxPeers;
    std::size_t max_addresses_per_peer = kMaxAddressesPerPeer;
    std::size_t max_peers_per_source = kMaxPeersPerSource;
};

class PeerTable {
  public:
    explicit PeerTable(TableLimits limits = {}) : limits_(limits) {}

    // `peer` announced `addr` (already rewritten, ending in /p2p/<peer>) from `source`,
    // valid until `expiry`. Appends what changed to `events`.
    void observe(const crypto::PeerId& peer, const multiaddr::Multiaddr& addr,
                 boost::asio::ip::address_v4 source, TimePoint expiry, TimePoint now,
                 std::vector<Event>& events);
    // Removes every pair whose expiry is at or before `now`.
    void expire(TimePoint now, std::vector<Event>& events);
    std::optional<TimePoint> next_expiry() const;

    std::size_t peer_count() const { return peers_.size(); }
    std::size_t address_count() const;
    bool contains(const crypto::PeerId& peer, const multiaddr::Multiaddr& addr) const;

  private:
    struct Address {
        multiaddr::Multiaddr addr;
        TimePoint expiry;
    };
    struct Entry {
        boost::asio::ip::address_v4 source;
        std::uint64_t arrival;  // order of first sight, to find the newest
        std::vector<Address> addresses;
    };

    std::size_t group_size(boost::asio::ip::address_v4 source) const;
    void evict(std::map<crypto::PeerId, Entry>::iterator it, std::vector<Event>& events);
    // Makes room for a newcomer from `source`; false when it must be refused.
    bool make_room(boost::asio::ip::address_v4 source, std::vector<Event>& events);

    TableLimits limits_;
    std::map<crypto::PeerId, Entry> peers_;
    std::uint64_t arrivals_ = 0;
};

}  // namespace networking::discovery::mdns
