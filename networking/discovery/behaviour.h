#pragma once
// Peer discovery: finds cluster members by mDNS, keeps dialling every peer it has heard
// of and every bootstrap address, closes a connection whose peer stops answering pings,
// and reports each TCP connection that opens or closes.
//
// Tables (all on the swarm's strand):
// - discovered_peers: what mDNS currently reports, peer -> ordered addresses (a peer is
//   present only while it has one); bounded by the mDNS table's own caps.
// - connected_endpoints / connected_peers: open connections per remote (IP, port) and
//   per peer; an entry exists only while its count is at least 1.
// - ping_failures: consecutive failures per connection; 3 in a row close it.
// - redial: per discovered (peer, address), whether a connection we dialled there ever
//   came up, how often it has been dialled since it was heard of, and when it is next due.
// Every 5 s the retry timer redials what is known: discovered addresses (a link-local
// one of a connected peer only every 12th tick) and bootstrap addresses not connected
// at exactly that IP and port. Anyone on the link can announce addresses, so an address
// that has never given us a connection backs off: redialled 5 s after it was heard of,
// then 10 s, 20 s, ... up to kMaxRedialBackoff apart. One that once worked (and every
// bootstrap address) keeps the 5 s redial, so a member that restarts is back at once.
// A connection with the peer by any way shows it is real: its other addresses start
// their backoff again from 5 s.

#include "networking/discovery/managed.h"
#include "networking/multiaddr/ext.h"
#include "networking/swarm/behaviour.h"
#include "networking/util/waker_deque.h"

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace networking::discovery {

namespace asio = boost::asio;

// How often known addresses are dialled again.
inline constexpr std::chrono::seconds kRetryInterval{5};
// A connected peer's link-local addresses are redialled only every this many ticks
// (about once a minute): such an address is often a stale autoconfigured one.
inline constexpr std::uint64_t kLinkLocalRetryEvery = 12;
// The longest wait between dials of a discovered address that has never worked.
inline constexpr std::chrono::seconds kMaxRedialBackoff{300};
// Consecutive ping failures that close a connection.
inline constexpr std::uint8_t kMaxPingFailures = 3;

struct ConnectionEstablished {
    crypto::PeerId peer;
    swarm::ConnectionId connection;
    boost::asio::ip::address remote_ip;
    std::uint16_t remote_port = 0;
};
struct ConnectionClosed {
    crypto::PeerId peer;
    swarm::ConnectionId connection;
    boost::asio::ip::address remote_ip;
    std::uint16_t remote_port = 0;
};
using Event = std::variant<ConnectionEstablished, ConnectionClosed>;

// IPv4 169.254.0.0/16 or IPv6 fe80::/10.
bool is_link_local(const boost::asio::ip::address& ip);

class Behaviour : public swarm::NetworkBehaviour<Event> {
  public:
    static Result<std::unique_ptr<Behaviour>> create(
        asio::any_io_executor executor, const crypto::PeerId& local,
        std::vector<multiaddr::Multiaddr> bootstrap_peers, protocols::PingConfig ping = {},
        managed::MdnsFactory mdns = managed::real_mdns());

    void attach(const swarm::SwarmContext& ctx) override;
    std::vector<std::string> inbound_protocols() const override {
        return managed_->inbound_protocols();
    }
    void on_swarm_event(const swarm::SwarmEvent& event) override;
    void on_inbound_stream(const swarm::StreamOpenerPtr& conn, const std::string& protocol,
                           transport::ByteStreamPtr stream) override;
    std::vector<multiaddr::Multiaddr> addresses_of_peer(const crypto::PeerId& peer) override;
    std::optional<swarm::Clock::time_point> next_deadline() const override { return retry_at_; }
    std::optional<swarm::ToSwarm<Event>> poll(swarm::Clock::time_point now) override;

    // Read-only views for tests and diagnostics.
    const std::map<crypto::PeerId, std::vector<multiaddr::Multiaddr>>& discovered_peers() const {
        return discovered_peers_;
    }
    std::uint64_t retry_ticks() const { return retry_ticks_; }
    managed::Behaviour& managed() { return *managed_; }

  private:
    Behaviour(std::unique_ptr<managed::Behaviour> managed,
              std::vector<multiaddr::Multiaddr> bootstrap);
    void handle(managed::Event event, swarm::Clock::time_point now);
    void on_retry_tick(swarm::Clock::time_point now);
    void on_established(const crypto::PeerId& peer, const swarm::StreamOpener& opener);
    static swarm::DialOpts dial_discovered(const crypto::PeerId& peer,
                                           const multiaddr::Multiaddr& addr);

    using Endpoint = std::pair<boost::asio::ip::address, std::uint16_t>;

    std::unique_ptr<managed::Behaviour> managed_;
    std::vector<multiaddr::Multiaddr> bootstrap_peers_;
    util::WakerDeque<swarm::ToSwarm<Event>> pending_;
    std::map<crypto::PeerId, std::vector<multiaddr::Multiaddr>> discovered_peers_;
    std::map<Endpoint, std::size_t> connected_endpoints_;
    std::map<crypto::PeerId, std::size_t> connected_peers_;
    std::map<std::pair<crypto::PeerId, swarm::ConnectionId>, std::uint8_t> ping_failures_;
    struct Redial {
        multiaddr::Multiaddr addr;
        bool worked = false;
        std::uint32_t dials = 0;  // since heard of, or since the peer last connected
        swarm::Clock::time_point due;
    };
    std::map<crypto::PeerId, std::vector<Redial>> redial_;  // the addresses of discovered_peers_
    Redial* redial_of(const crypto::PeerId& peer, const multiaddr::Multiaddr& addr);
    std::uint64_t retry_ticks_ = 0;
    swarm::Clock::time_point retry_at_;
};

}  // namespace networking::discovery
