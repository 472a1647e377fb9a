#pragma once
// The connection pool: listeners, dials, established connections and their inbound
// streams. Everything that happens on sockets (accepting, upgrading, dialling, serving a
// connection's inbound streams) runs on the connections' own strands and reaches the
// pool as an input through one bounded inbox; the pool's state is touched only by the
// task that drives the swarm, on the swarm's strand.
//
// Bounds (the usual libp2p swarm settings, or an equivalent):
// - inbound streams still negotiating per connection: kMaxNegotiatingInboundStreams
//   (stream_router.h);
// - addresses of one dial tried at once: SwarmConfig::dial_concurrency_factor (8);
// - connection -> swarm: one inbox of kInboxCapacity inputs shared by all connections,
//   instead of a buffer of 7 per connection. A connection task that finds it full waits,
//   which stops it reading its streams (back-pressure), as a full per-connection buffer
//   would; nothing is dropped.
// - swarm -> connection: behaviours keep their own bounded per-peer queues (gossip's
//   send queues) instead of the usual 32-slot handler notification buffer.

#include "networking/swarm/stream_router.h"
#include "networking/swarm/types.h"
#include "networking/transport/tcp.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <map>
#include <mutex>
#include <set>

namespace networking::swarm {

// Shared by every connection; see the header comment.
inline constexpr std::size_t kInboxCapacity = 64;

struct SwarmConfig {
    // A connection that no behaviour keeps alive is closed after this long.
    Clock::duration idle_connection_timeout = std::chrono::seconds(10);
    std::size_t dial_concurrency_factor = 8;
};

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
};
struct Wake {};
}  // namespace input

using Input = std::variant<input::Established, input::Closed, input::Stream, input::DialFailed, input::Wake>;

// Gets the driving task out of its wait: notify() from any thread; the flag and the
// timer live on the swarm's strand, so a notice sent before the wait starts is not lost.
// (A timer rather than a waiting receive on the inbox: with Boost 1.81, cancelling the
// only receiver waiting on a buffered channel leaves the channel refusing every later
// send, so the inbox is only ever read without waiting.)
class Notifier : public std::enable_shared_from_this<Notifier> {
public:
    explicit Notifier(asio::any_io_executor strand) : strand_(strand), timer_(strand) {}
    void notify();
    // On the strand: returns at once if notified since the last wait, else when notified
    // or at `deadline`.
    asio::awaitable<void> wait(std::optional<Clock::time_point> deadline);

private:
    asio::any_io_executor strand_;
    asio::steady_timer timer_;
    bool notified_ = false;
};

class SwarmCore : public std::enable_shared_from_this<SwarmCore> {
public:
    using Inbox = asio::experimental::concurrent_channel<void(boost::system::error_code, Input)>;

    static std::shared_ptr<SwarmCore> create(asio::any_io_executor executor,
                                             std::shared_ptr<transport::Transport> transport,
                                             SwarmConfig config = {});
    ~SwarmCore();
    SwarmCore(const SwarmCore&) = delete;
    SwarmCore& operator=(const SwarmCore&) = delete;

    const crypto::PeerId& local_peer_id() const { return local_peer_; }
    // The swarm's strand: run the driving task here.
    asio::any_io_executor executor() const { return strand_; }

    // Binds at once; connections are accepted once the swarm is started.
    Result<multiaddr::Multiaddr> listen_on(const multiaddr::Multiaddr& addr);
    // Every listener's addresses; a wildcard listener counts once per local interface
    // address of its family. Callable from any thread.
    std::vector<multiaddr::Multiaddr> listen_addresses() const;

    // Protocols answered on inbound streams; set before start().
    void set_inbound_protocols(std::vector<std::string> protocols);
    // Starts accepting on every listener (idempotent).
    void start();

    // --- driving task only ---
    // Starts a dial; an error when the peer condition or the lack of addresses stops it
    // at once (the behaviours hear of it as a DialFailure either way).
    Result<void> dial(const DialOpts& opts, std::vector<multiaddr::Multiaddr> addresses);
    bool close_connection(const ConnectionId& id);
    bool is_connected(const crypto::PeerId& peer) const { return peers_.contains(peer); }
    bool is_dialing(const crypto::PeerId& peer) const;
    std::size_t connection_count() const { return connections_.size(); }

    // The next input already there, without waiting.
    std::optional<Input> try_take_input();
    // Waits until an input is there or `deadline` passes (then try_take_input()).
    asio::awaitable<void> wait_input(std::optional<Clock::time_point> deadline);
    // Pool bookkeeping for an input taken from the inbox; the swarm event it means for
    // the behaviours, if any.
    std::optional<SwarmEvent> apply(const Input& in);

    // Closes connections idle (per `keep_alive`) for the idle timeout; the next time one
    // may become due.
    std::optional<Clock::time_point> close_idle(Clock::time_point now,
                                                const std::function<bool(const ConnectionId&)>& keep_alive);

    // Thread-safe: gets the driving task out of wait_input().
    void wake() { notifier_->notify(); }
    const std::shared_ptr<Notifier>& notifier() const { return notifier_; }
    // Closes listeners and connections; inputs still in flight are dropped.
    void shutdown();

private:
    SwarmCore(asio::any_io_executor executor, std::shared_ptr<transport::Transport> transport,
              SwarmConfig config);

    struct Listener {
        std::shared_ptr<transport::TcpListener> listener;
        multiaddr::Multiaddr addr;
        asio::any_io_executor strand;  // the listener's own: accepts and its close run there
    };
    struct Entry {
        ConnectionRef conn;
        std::optional<Clock::time_point> idle_since;
    };

    static asio::awaitable<void> accept_loop(std::shared_ptr<transport::TcpListener> listener,
                                             std::shared_ptr<transport::Transport> transport,
                                             std::shared_ptr<Inbox> inbox, std::shared_ptr<Notifier> notifier,
                                             std::shared_ptr<const std::vector<std::string>> protocols);
    static asio::awaitable<void> dial_task(std::shared_ptr<transport::Transport> transport,
                                           std::shared_ptr<Inbox> inbox, std::shared_ptr<Notifier> notifier,
                                           std::shared_ptr<const std::vector<std::string>> protocols,
                                           std::uint64_t dial, std::optional<crypto::PeerId> peer,
                                           std::vector<multiaddr::Multiaddr> addresses,
                                           std::size_t concurrency);

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<transport::Transport> transport_;
    SwarmConfig config_;
    crypto::PeerId local_peer_;
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<Notifier> notifier_;

    mutable std::mutex listeners_mutex_;  // listen_addresses() is called from other threads
    std::vector<Listener> listeners_;
    std::shared_ptr<const std::vector<std::string>> protocols_;
    bool started_ = false;
    bool shut_down_ = false;

    std::map<ConnectionId, Entry> connections_;
    std::map<crypto::PeerId, std::size_t> peers_;
    std::map<std::uint64_t, std::optional<crypto::PeerId>> dials_;
    std::uint64_t next_dial_ = 1;
};

// Serves a connection's inbound streams: each negotiates (as listener) one of
// `protocols` and goes to the inbox; the connection's end goes there last.
asio::awaitable<void> serve_connection(ConnectionRef conn, std::shared_ptr<SwarmCore::Inbox> inbox,
                                       std::shared_ptr<Notifier> notifier,
                                       std::shared_ptr<const std::vector<std::string>> protocols);

// Local IPv4/IPv6 interface addresses (for expanding wildcard listeners).
std::vector<boost::asio::ip::address> local_interface_addresses(bool v6);

}  // namespace networking::swarm
