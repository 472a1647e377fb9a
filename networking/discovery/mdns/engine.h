#pragma once
// mDNS without sockets: interface addresses come and go, datagrams arrive, time
// passes; out come datagrams to multicast on a given interface address and
// Discovered/Expired events. The caller supplies the time with every call, drains
// transmits() and events() after each one and wakes it again at next_deadline().
//
// Per interface address: queries on the schedule of QuerySchedule; answers to every
// query for "_p2p._udp.local" (our own too: that is how a new address announces us)
// at most once per kMinResponseGap, a query that comes sooner being answered when the
// gap has passed. Announcements read from responses go through the bounded PeerTable,
// and those that bring something new first through the AnnouncementLimiter.
//
// Only packets from on-link sources are read: the source must lie in the subnet of the
// address whose socket read it (or be the far end of a point-to-point link). Anything
// else was routed to us or forged, and mDNS never crosses a router.

#include "networking/crypto/peer_id.h"
#include "networking/discovery/mdns/announcement_limiter.h"
#include "networking/discovery/mdns/dns_message.h"
#include "networking/discovery/mdns/events.h"
#include "networking/discovery/mdns/packets.h"
#include "networking/discovery/mdns/peer_table.h"
#include "networking/discovery/mdns/query_schedule.h"
#include "networking/multiaddr/multiaddr.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace networking::discovery::mdns {

// RFC 6762 asks a responder not to multicast the same record more than once a second;
// it also bounds what a stream of queries can make us send.
inline constexpr std::chrono::seconds kMinResponseGap{1};
// Largest per-address jitter added to the query interval.
inline constexpr std::chrono::milliseconds kMaxJitter{99};

struct Config {
    std::chrono::seconds ttl{2500};
    std::chrono::seconds query_interval{1500};
};

struct Transmit {
    boost::asio::ip::address_v4 interface_address;  // send from this address's socket
    std::vector<std::uint8_t> bytes;                // to 224.0.0.251:5353
};

class Engine {
  public:
    // Our listen addresses as the swarm knows them now; asked each time we answer.
    using ListenAddresses = std::function<std::vector<multiaddr::Multiaddr>()>;

    Engine(crypto::PeerId local, ListenAddresses listen, Config config, std::uint64_t seed,
           TableLimits limits = {}, AdmissionLimits admission = {});

    // `network` is the interface's address with its prefix length; `far_end` the other
    // end of a point-to-point link.
    void add_interface(boost::asio::ip::network_v4 network, TimePoint now,
                       std::optional<boost::asio::ip::address_v4> far_end = std::nullopt);
    void remove_interface(boost::asio::ip::address_v4 address);
    // Whether a datagram from `source` read on `interface_address` would be read (the
    // source is on that address's link).
    bool on_link(boost::asio::ip::address_v4 interface_address,
                 boost::asio::ip::address_v4 source) const;
    // A datagram read on the socket of `interface_address`, sent from `source`.
    void on_datagram(boost::asio::ip::address_v4 interface_address,
                     boost::asio::ip::address_v4 source, std::span<const std::uint8_t> bytes,
                     TimePoint now);
    // Sends what is due and expires what ran out.
    void on_timer(TimePoint now);
    std::optional<TimePoint> next_deadline() const;

    std::vector<Transmit> take_transmits() { return std::exchange(transmits_, {}); }
    std::vector<Event> take_events() { return std::exchange(events_, {}); }

    const crypto::PeerId& local_peer() const { return local_; }
    const std::string& peer_name() const { return peer_name_; }
    const PeerTable& table() const { return table_; }
    const AnnouncementLimiter& limiter() const { return limiter_; }
    // Totals since start, for tests and diagnostics.
    struct Counters {
        std::uint64_t off_link_dropped = 0;       // datagrams from sources not on the link
        std::uint64_t announcements_refused = 0;  // new announcements the limiter turned away
        ReadWork read_work;                       // summed over every response read
    };
    const Counters& counters() const { return counters_; }
    std::vector<boost::asio::ip::address_v4> interfaces() const;

  private:
    struct Interface {
        boost::asio::ip::network_v4 network;
        std::optional<boost::asio::ip::address_v4> far_end;
        QuerySchedule schedule;
        std::optional<TimePoint> last_response;
        std::optional<TimePoint> response_due;  // a query waiting for the gap to pass
        bool meta_due = false;
    };

    void respond(boost::asio::ip::address_v4 address, Interface& iface, TimePoint now);
    void request_response(boost::asio::ip::address_v4 address, Interface& iface, bool meta,
                          TimePoint now);
    static bool on_link(const Interface& iface, boost::asio::ip::address_v4 source);
    void read_response(Interface& iface, boost::asio::ip::address_v4 source, const Message& message,
                       TimePoint now);

    crypto::PeerId local_;
    ListenAddresses listen_;
    Config config_;
    std::mt19937_64 rng_;
    std::string peer_name_;
    std::map<boost::asio::ip::address_v4, Interface> interfaces_;
    PeerTable table_;
    AnnouncementLimiter limiter_;
    Counters counters_;
    std::vector<Transmit> transmits_;
    std::vector<Event> events_;
};

}  // namespace networking::discovery::mdns
