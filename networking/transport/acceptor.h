#pragma once
// Serving a listener on a hostile LAN: accepts TCP connections, upgrades each one on its
// own strand and hands out the outcomes, in the order the upgrades finish.
//
//   auto acceptor = Acceptor::start(transport, std::move(listener));
//   while (auto inbound = co_await acceptor->next()) {
//       if (inbound->connection) adopt(std::move(*inbound->connection));
//   }
//
// Two things a single host on the LAN could otherwise do to a listener are bounded here:
// - running the process out of descriptors (or buffers) makes accept fail for a while;
//   the acceptor backs off and tries again, sooner as soon as one of its own upgrades
//   ends and gives a descriptor back. Only the listener's own closing ends it.
// - connections that open and then stall in the handshake hold a socket and buffers for
//   the whole setup bound; beyond max_pending of them at once, new ones are closed at
//   once (counted as refused) and the listener goes on serving.

#include "networking/transport/tcp.h"
#include "networking/transport/tcp_transport.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace networking::transport {

// Connections in upgrade at once, per listener. Each holds a descriptor and a few KiB of
// handshake state for up to the 10 s setup bound; this keeps a flood well inside the
// usual 1024-descriptor limit and a few MiB, while a whole LAN of honest peers
// reconnecting at once (a few dozen to a hundred or so) still fits.
inline constexpr std::size_t kMaxPendingUpgrades = 256;
// Of those, from one source IP address: one host cannot take every slot from the rest
// of the LAN.
inline constexpr std::size_t kMaxPendingUpgradesPerSource = 32;
// Backoff after accept fails for want of descriptors, buffers or memory: the first
// retry soon, doubling up to the ceiling, so a shortage that lasts costs a wake-up a
// second or so and one that ends is noticed well inside a peer's patience. Any of our
// own upgrades ending cuts the wait short.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{10};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// Finished upgrades waiting for the consumer. Beyond it, finished upgrades wait (still
// counted as pending), so a slow consumer slows admission instead of growing a queue.
inline constexpr std::size_t kInboundQueueDepth = 32;

struct InboundOutcome {
    multiaddr::Multiaddr remote;    // /ip4|ip6/<ip>/tcp/<port> of the peer
    Result<Connection> connection;  // started muxer, or why the upgrade failed
};

struct AcceptorOptions {
    std::size_t max_pending = kMaxPendingUpgrades;
    std::size_t max_pending_per_source = kMaxPendingUpgradesPerSource;
};

class Acceptor : public std::enable_shared_from_this<Acceptor> {
  public:
    // Starts accepting at once and runs until stop(): its owner stops it (a destructor
    // that does is enough). Upgrades in flight keep what they need, so whatever else the
    // owner drops meanwhile (the transport, itself) is safe.
    static std::shared_ptr<Acceptor> start(std::shared_ptr<const Transport> transport,
                                           std::unique_ptr<TcpListener> listener,
                                           AcceptorOptions options = {});
    ~Acceptor();

    // The next finished upgrade, success or failure; nothing once stopped. One consumer
    // at a time.
    asio::awaitable<std::optional<InboundOutcome>> next();

    // Closes the listener, ends every upgrade in flight (their sockets are closed) and
    // ends next(). Connections already handed out are not touched. Any thread.
    void stop();

    multiaddr::Multiaddr local_addr() const { return local_addr_; }
    // Statistics, readable from any thread.
    std::size_t pending() const { return pending_.load(); }
    std::uint64_t refused() const { return refused_.load(); }
    std::uint64_t accept_errors() const { return accept_errors_.load(); }

  private:
    // An optional only because channels hand values over by default construction.
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                std::optional<InboundOutcome>)>;

    Acceptor(std::shared_ptr<const Transport> transport, std::unique_ptr<TcpListener> listener,
             AcceptorOptions options);
    asio::awaitable<void> accept_loop();
    static asio::awaitable<void> upgrade(std::shared_ptr<Acceptor> self, std::uint64_t slot,
                                         TcpAccepted accepted);
    void upgrade_ended(std::uint64_t slot);

    std::shared_ptr<const Transport> transport_;
    AcceptorOptions options_;
    multiaddr::Multiaddr local_addr_;
    // Everything below up to the counters lives on strand_.
    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<TcpListener> listener_;
    asio::steady_timer backoff_;
    bool backing_off_ = false;
    bool stopped_ = false;
    std::uint64_t next_slot_ = 0;
    struct InFlight {
        std::function<void()> close;
        asio::ip::address source;
    };
    std::map<std::uint64_t, InFlight> in_flight_;  // upgrades in flight
    std::map<asio::ip::address, std::size_t> pending_by_source_;
    Channel outcomes_;
    std::atomic<std::size_t> pending_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> accept_errors_{0};
};

}  // namespace networking::transport
