#pragma once
// The connection host: listeners (each served by a transport::Acceptor), dials, and the
// tasks that serve established connections' inbound streams. Everything that happens on
// sockets runs on the connections' own strands and reaches the swarm as an input through
// one bounded inbox; the pool's bookkeeping (pool.h) is touched only by the task that
// drives the swarm, on the swarm's strand.
//
// Bounds (the usual libp2p swarm settings, or an equivalent; the rest in limits.h):
// - inbound streams still negotiating per connection: kMaxNegotiatingInboundStreams
//   (stream_router.h);
// - addresses of one dial tried at once: SwarmConfig::dial_concurrency_factor (8);
// - connection -> swarm: one inbox of kInboxCapacity inputs shared by all connections,
//   instead of a buffer of 7 per connection. A connection task that finds it full waits,
//   which stops it reading its streams (back-pressure), as a full per-connection buffer
//   would; nothing is dropped.
// - swarm -> connection: behaviours keep their own bounded per-peer queues (gossip's
//   send queues) instead of the usual 32-slot handler notification buffer.

#include "networking/swarm/pool.h"
#include "networking/swarm/stream_router.h"
#include "networking/swarm/types.h"
#include "networking/transport/acceptor.h"
#include "networking/transport/tcp.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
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
    // None: derived from the process's descriptor limit (raised to the hard limit).
    std::optional<Limits> limits;
    transport::AcceptorOptions acceptor{};
};

// Inbound figures, summed over listeners; readable from any thread.
struct InboundStats {
    std::atomic<std::uint64_t> failed{0};  // upgrades that failed (the transport logged why)
};

// Gets the driving task out of its wait: notify() from any thread; the flag and the
// timer live on the swarm's strand, so a notice sent before the wait starts is not lost.
// (A timer rather than a waiting receive on the inbox: with Boost 1.81, cancelling the
// only receiver waiting on a buffered channel leaves the channel refusing every later
// send, so the inbox is only ever read without waiting.)
// Notices that come while one is still on its way to the strand ride on that one: a
// busy swarm is woken once per turn, not once per event.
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
    // A notice is posted and not yet run. Cleared by that notice, with an exchange, before
    // it sets `notified_`: whatever a notifier did before it found the flag set is then
    // seen by the poll that follows.
    std::atomic<bool> posted_{false};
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

    // Binds at once; connections are accepted once the swarm is started (until then
    // they wait in the kernel's backlog).
    Result<multiaddr::Multiaddr> listen_on(const multiaddr::Multiaddr& addr);
    // Every listener's addresses; a wildcard listener counts once per local interface
    // address of its family. Callable from any thread.
    std::vector<multiaddr::Multiaddr> listen_addresses() const;

    // Protocols answered on inbound streams; set before start().
    void set_inbound_protocols(std::vector<std::string> protocols);
    // Starts accepting on every listener (idempotent).
    void start();

    // --- driving task only ---
    // Requests a dial: its id (it starts when a dial slot is free), or why it is refused
    // at once (the behaviours hear of it as a DialFailure either way).
    Result<std::uint64_t> dial(const DialOpts& opts, std::vector<multiaddr::Multiaddr> addresses);
    bool close_connection(const ConnectionId& id);
    bool is_connected(const crypto::PeerId& peer) const { return pool_.is_connected(peer); }
    bool is_dialing(const crypto::PeerId& peer) const { return pool_.is_dialing(peer); }
    std::size_t connection_count() const { return pool_.connection_count(); }
    const ConnectionPool& pool() const { return pool_; }
    // A dial the pool dropped while it waited: its failure, for the behaviours.
    std::optional<DialFailure> take_dropped_dial() { return pool_.take_dropped_dial(); }

    // The next input already there, without waiting.
    std::optional<Input> try_take_input();
    // Waits until an input is there or `deadline` passes (then try_take_input()).
    asio::awaitable<void> wait_input(std::optional<Clock::time_point> deadline);
    // Pool bookkeeping for an input taken from the inbox (a connection the limits refuse
    // is closed here); the swarm event it means for the behaviours, if any.
    std::optional<SwarmEvent> apply(const Input& in);

    // Closes connections idle (per `keep_alive`) for the idle timeout; the next time one
    // may become due.
    std::optional<Clock::time_point> close_idle(
        Clock::time_point now, const std::function<bool(const ConnectionId&)>& keep_alive);

    // Any thread.
    std::uint64_t failed_inbound() const { return inbound_->failed.load(); }
    std::size_t pending_inbound() const;
    std::uint64_t refused_inbound() const;

    // Thread-safe: gets the driving task out of wait_input().
    void wake() { notifier_->notify(); }
    const std::shared_ptr<Notifier>& notifier() const { return notifier_; }
    // Closes listeners and connections; inputs still in flight are dropped.
    void shutdown();

  private:
    SwarmCore(asio::any_io_executor executor, std::shared_ptr<transport::Transport> transport,
              SwarmConfig config);

    struct Listener {
        std::unique_ptr<transport::TcpListener> listener;  // until start()
        std::shared_ptr<transport::Acceptor> acceptor;     // from start()
        multiaddr::Multiaddr addr;
    };

    void start_listener(Listener& l);
    // Starts the waiting dials that fit now.
    void start_dials();
    static asio::awaitable<void> take_inbound(std::shared_ptr<transport::Acceptor> acceptor,
                                              std::shared_ptr<Inbox> inbox,
                                              std::shared_ptr<Notifier> notifier,
                                              std::shared_ptr<const StreamRouter> router,
                                              std::shared_ptr<InboundStats> stats);
    static asio::awaitable<void> dial_task(std::shared_ptr<transport::Transport> transport,
                                           std::shared_ptr<Inbox> inbox,
                                           std::shared_ptr<Notifier> notifier,
                                           std::shared_ptr<const StreamRouter> router,
                                           std::uint64_t dial, std::optional<crypto::PeerId> peer,
                                           std::vector<multiaddr::Multiaddr> addresses,
                                           std::size_t concurrency);

    asio::any_io_executor executor_;  // the one the swarm was made with: listeners and dials
    asio::any_io_executor strand_;    // a strand on it (util::make_strand)
    std::shared_ptr<transport::Transport> transport_;
    SwarmConfig config_;
    crypto::PeerId local_peer_;
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<Notifier> notifier_;

    mutable std::mutex
        listeners_mutex_;  // listen_addresses() and the stats are read from other threads
    std::vector<Listener> listeners_;
    // Inbound streams of every connection go through this one router (its handlers
    // hand them to the inbox), rather than a router of their own per connection.
    std::shared_ptr<const StreamRouter> router_;
    std::shared_ptr<InboundStats> inbound_ = std::make_shared<InboundStats>();
    bool started_ = false;
    bool shut_down_ = false;

    ConnectionPool pool_;
};

// The router of a swarm's inbound streams: each stream negotiated (as listener) to one
// of `protocols` goes to the inbox.
std::shared_ptr<const StreamRouter> inbound_router(const std::vector<std::string>& protocols,
                                                   std::shared_ptr<SwarmCore::Inbox> inbox,
                                                   std::shared_ptr<Notifier> notifier);
// Serves a connection's inbound streams through `router`; the connection's end goes to
// the inbox last.
asio::awaitable<void> serve_connection(ConnectionRef conn, std::shared_ptr<SwarmCore::Inbox> inbox,
                                       std::shared_ptr<Notifier> notifier,
                                       std::shared_ptr<const StreamRouter> router);

// Local IPv4/IPv6 interface addresses (for expanding wildcard listeners).
std::vector<boost::asio::ip::address> local_interface_addresses(bool v6);

}  // namespace networking::swarm
