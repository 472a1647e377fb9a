#pragma once
// The connection pool's bookkeeping, apart from any socket or executor: which dials are
// waiting or under way, which connections are established and to whom, which are idle,
// and what the limits (limits.h) refuse. SwarmCore runs the sockets and feeds this what
// happened; everything here is called from the task that drives the swarm, so it needs
// no locks, and tests drive it with made-up connections and a clock of their own.

#include "networking/swarm/limits.h"
#include "networking/swarm/types.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <set>

namespace networking::swarm {

// What connection and dial tasks report to the swarm, in the order it happened.
namespace input {
struct Established {
    ConnectionRef conn;
    std::optional<std::uint64_t> dial;  // the dial that made it, for an outbound one
};
struct Closed {
    ConnectionRef conn;
};
struct Stream {
    ConnectionRef conn;
    std::string protocol;
    transport::ByteStreamPtr stream;
};
struct DialFailed {
    std::uint64_t dial;
    std::optional<crypto::PeerId> peer;
    std::string error;
    bool timed_out = false;  // an address accepted or stayed silent until the setup bound
    ErrorKind kind = ErrorKind::other;
};
struct Wake {};
}  // namespace input

using Input =
    std::variant<input::Established, input::Closed, input::Stream, input::DialFailed, input::Wake>;

enum class Refused {
    shut_down,
    local_peer,      // a dial to our own PeerId, or a connection that turned out to be us
    dial_condition,  // the peer is connected or being dialled, as the dial's condition forbids
    no_addresses,
    dial_queue_full,
    peer_connected,  // a waiting dial whose peer connected meanwhile
    established_per_peer,
    established_total,
};
inline constexpr std::size_t kRefusedKinds = 8;
std::string_view refused_name(Refused reason);

struct Refusal {
    Refused reason;
    std::string text;
};

class ConnectionPool {
  public:
    ConnectionPool(crypto::PeerId local, Limits limits, Clock::duration idle_timeout);

    // A dial request: its id (the dial waits for a slot), or why it is refused at once.
    std::expected<std::uint64_t, Refusal> request_dial(const DialOpts& opts,
                                                       std::vector<multiaddr::Multiaddr> addresses,
                                                       Clock::time_point now);
    struct DialStart {
        std::uint64_t id;
        std::optional<crypto::PeerId> peer;
        std::vector<multiaddr::Multiaddr> addresses;
    };
    // Waiting dials that may start now (the caller starts them); slots are taken.
    std::vector<DialStart> dials_to_start(Clock::time_point now);
    // A dial dropped from the queue (given way, or its peer connected meanwhile): its
    // failure for the behaviours.
    std::optional<DialFailure> take_dropped_dial();

    struct Applied {
        std::optional<SwarmEvent> event;  // for the behaviours
        ConnectionRef close;              // a connection the pool refuses: close it
    };
    Applied apply(const Input& in, Clock::time_point now);

    // Connections no behaviour keeps alive for the idle timeout: to close. `next_due`
    // gets the next time one may become due.
    std::vector<ConnectionRef> idle(Clock::time_point now,
                                    const std::function<bool(const ConnectionId&)>& keep_alive,
                                    const std::function<bool(const ConnectionRef&)>& is_closed,
                                    std::optional<Clock::time_point>& next_due);

    bool is_connected(const crypto::PeerId& peer) const { return peers_.contains(peer); }
    bool is_dialing(const crypto::PeerId& peer) const { return dialing_peers_.contains(peer); }
    std::size_t connection_count() const { return connections_.size(); }
    std::size_t dials_in_flight() const { return in_flight_; }
    std::size_t dials_waiting() const { return queue_[0].size() + queue_[1].size(); }
    ConnectionRef find(const ConnectionId& id) const;
    const Limits& limits() const { return limits_; }

    // Ends everything: the connections to close; dials are forgotten.
    std::vector<ConnectionRef> shut_down();
    bool is_shut_down() const { return shut_down_; }

    // Refusals since the last summary, and whether one is due (then the counts reset).
    std::optional<std::string> refusal_summary(Clock::time_point now);

  private:
    struct Dial {
        std::optional<crypto::PeerId> peer;
        std::vector<multiaddr::Multiaddr> addresses;
        std::vector<boost::asio::ip::address> ips;
        int priority = 0;  // 0: some address has not stalled lately; 1: all have
        bool started = false;
        PeerCondition condition = PeerCondition::disconnected_and_not_dialing;
    };
    struct Entry {
        ConnectionRef conn;
        std::optional<Clock::time_point> idle_since;
    };

    Refusal refuse(Refused reason, std::string text);
    // Whether a dial to a bare address (no peer named: a bootstrap entry) to one of
    // `addresses` waits or is under way. It may reach the very peer a dial names, so a
    // dial that must not race another counts it as that peer's: a bootstrap dial still
    // in its handshake and the discovery of the same node would otherwise make two
    // connections, one of them closed again as idle.
    bool dialing_bare(const std::vector<multiaddr::Multiaddr>& addresses) const;
    bool stalled_lately(const boost::asio::ip::address& ip, Clock::time_point now) const;
    void remember_stall(const boost::asio::ip::address& ip, Clock::time_point now);
    // A started or waiting dial ends: slots and the peer's "dialling" mark go.
    void end_dial(std::map<std::uint64_t, Dial>::iterator it);
    void drop_waiting(std::uint64_t id, std::string why);

    crypto::PeerId local_;
    Limits limits_;
    Clock::duration idle_timeout_;
    bool shut_down_ = false;

    std::map<ConnectionId, Entry> connections_;
    std::map<crypto::PeerId, std::size_t> peers_;

    std::map<std::uint64_t, Dial> dials_;
    std::deque<std::uint64_t> queue_[2];  // waiting dials by priority, oldest first
    std::map<crypto::PeerId, std::size_t> dialing_peers_;
    std::map<boost::asio::ip::address, std::size_t> in_flight_by_ip_;
    std::size_t in_flight_ = 0;
    std::uint64_t next_dial_ = 1;
    std::map<boost::asio::ip::address, Clock::time_point> stalled_;
    std::deque<DialFailure> dropped_;

    std::array<std::uint64_t, kRefusedKinds> refusals_{};
    std::optional<Clock::time_point> last_summary_;
};

}  // namespace networking::swarm
