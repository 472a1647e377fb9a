#pragma once
// mDNS without sockets: interface addresses come and go, datagrams arrive, time
// passes; out come datagrams to multicast on a given interface address and
// Discovered/Expired events. The caller supplies the time with every call, drains
// transmits() and events() after each one and wakes it again at next_deadline().
//
// Per interface address: queries on the schedule of QuerySchedule; answers to every
// query for "_p2p._udp.local" (our own too: that is how a new address announces us)
// at most once per kMinResponseGap, a query that comes sooner being answered when the
// gap has passed. Announcements read from responses go through the bounded PeerTable.

#include "networking/crypto/peer_id.h"
#include "networking/discovery/mdns/dns_message.h"
#include "networking/discovery/mdns/events.h"
#include "networking/discovery/mdns/peer_table.h"
#include "networking/discovery/mdns/query_schedule.h"
#include "networking/multiaddr/multiaddr.h"

#include <boost/asio/ip/address_v4.hpp>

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
           TableLimits limits = {});

    void add_interface(boost::asio::ip::address_v4 address, TimePoint now);
    void remove_interface(boost::asio::ip::address_v4 address);
    // A datagram read on the socket of `interface_address`, sent from `source`.
    void on_datagram(boost::asio::ip::address_v4 interface_address, boost::asio::ip::address_v4 source,
                     std::span<const std::uint8_t> bytes, TimePoint now);
    // Sends what is due and expires what ran out.
    void on_timer(TimePoint now);
    std::optional<TimePoint> next_deadline() const;

    std::vector<Transmit> take_transmits() { return std::exchange(transmits_, {}); }
    std::vector<Event> take_events() { return std::exchange(events_, {}); }

    const crypto::PeerId& local_peer() const { return local_; }
    const std::string& peer_name() const { return peer_name_; }
    const PeerTable& table() const { return table_; }
    std::vector<boost::asio::ip::address_v4> interfaces() const;

  private:
    struct Interface {
        QuerySchedule schedule;
        std::optional<TimePoint> last_response;
        std::optional<TimePoint> response_due;  // a query waiting for the gap to pass
        bool meta_due = false;
    };

    void respond(boost::asio::ip::address_v4 address, Interface& iface, TimePoint now);
    void request_response(boost::asio::ip::address_v4 address, Interface& iface, bool meta, TimePoint now);
    void read_response(Interface& iface, boost::asio::ip::address_v4 source, const Message& message,
                       TimePoint now);

    crypto::PeerId local_;
    ListenAddresses listen_;
    Config config_;
    std::mt19937_64 rng_;
    std::string peer_name_;
    std::map<boost::asio::ip::address_v4, Interface> interfaces_;
    PeerTable table_;
    std::vector<Transmit> transmits_;
    std::vector<Event> events_;
};

}  // namespace networking::discovery::mdns
