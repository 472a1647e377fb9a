#pragma once
// mDNS as a running service: the Engine, the address watcher and the per-address
// sockets on one executor. The discovery behaviour owns it:
//
//   auto mdns = Service::start(strand, local_peer, listen_addresses, on_event);
//   if (!mdns) return the error;          // the interface watcher could not start
//   ...
//   (*mdns)->stop();                      // when the behaviour goes away
//
// stop() is what ends it: its coroutines hold it alive, so dropping the pointer alone
// leaves it running until the io_context stops.
//
// Everything runs on `executor`, which must be a strand (or a single-threaded
// context): the sockets, the timer and the watcher complete there, `listen_addresses`
// is called there whenever we answer a query, and `on_event` is called there, once per
// event, never from inside start() or stop() and never once stop() has run (called
// from another thread, stop() takes effect when its posted part runs). Hand it the
// swarm's strand and the callbacks can touch the swarm's state directly.

#include "networking/crypto/peer_id.h"
#include "networking/discovery/mdns/engine.h"
#include "networking/discovery/mdns/events.h"
#include "networking/discovery/mdns/netlink.h"
#include "networking/util/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace networking::discovery::mdns {

// Datagrams read from one socket before the strand goes to other work.
inline constexpr std::size_t kMaxDatagramsPerWake = 64;

class AddressWatcher;
class InterfaceSockets;

class Service : public std::enable_shared_from_this<Service> {
  public:
    using ListenAddresses = Engine::ListenAddresses;
    using EventHandler = std::function<void(const Event&)>;

    struct Options {
        Config config;       // TTL 2,500 s, query interval 1,500 s
        TableLimits limits;  // the discovered table's caps
    };

    static Result<std::shared_ptr<Service>> start(boost::asio::any_io_executor executor,
                                                  crypto::PeerId local,
                                                  ListenAddresses listen_addresses,
                                                  EventHandler on_event, Options options = {});
    // The same in two steps: open() sets up what can fail (the interface watcher) and
    // sends nothing; run() starts watching interfaces, querying and answering
    // (idempotent, any thread).
    static Result<std::shared_ptr<Service>> open(boost::asio::any_io_executor executor,
                                                 crypto::PeerId local,
                                                 ListenAddresses listen_addresses,
                                                 EventHandler on_event, Options options = {});
    void run();
    // Closes every socket and the watcher; safe from any thread, idempotent.
    void stop();

    // For tests and diagnostics; call on the executor.
    const Engine& engine() const { return engine_; }

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service();

  private:
    Service(boost::asio::any_io_executor executor, crypto::PeerId local, ListenAddresses listen,
            EventHandler on_event, Options options, std::unique_ptr<AddressWatcher> watcher);

    boost::asio::awaitable<void> watch();
    boost::asio::awaitable<void> receive(std::shared_ptr<InterfaceSockets> sockets);
    boost::asio::awaitable<void> run_timer();
    void add_address(const AddressChange& change);
    std::optional<boost::asio::ip::address_v4> link_address(
        boost::asio::ip::address_v4 read_on, std::uint32_t index,
        boost::asio::ip::address_v4 source) const;
    void remove_address(boost::asio::ip::address_v4 address);
    // Sends what the engine produced, delivers its events and re-arms the timer.
    void flush();
    void do_stop();

    boost::asio::any_io_executor executor_;
    Engine engine_;
    EventHandler on_event_;
    std::unique_ptr<AddressWatcher> watcher_;
    std::map<boost::asio::ip::address_v4, std::shared_ptr<InterfaceSockets>> sockets_;
    boost::asio::steady_timer timer_;
    bool stopped_ = false;
    bool running_ = false;
};

}  // namespace networking::discovery::mdns
