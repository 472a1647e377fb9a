#include "networking/discovery/mdns/service.h"

#include "networking/discovery/mdns/address_watcher.h"
#include "networking/discovery/mdns/interface_sockets.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

namespace networking::discovery::mdns {
namespace asio = boost::asio;
using log_targets::kMdns;

namespace {
std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    randombytes_buf(&seed, sizeof seed);
    return seed;
}
}  // namespace

Service::Service(asio::any_io_executor executor, crypto::PeerId local, ListenAddresses listen,
                 EventHandler on_event, Options options, std::unique_ptr<AddressWatcher> watcher)
    : executor_(executor),
      engine_(std::move(local), std::move(listen), options.config, random_seed(), options.limits),
      on_event_(std::move(on_event)),
      watcher_(std::move(watcher)),
      timer_(executor) {}

Service::~Service() = default;

Result<std::shared_ptr<Service>> Service::start(asio::any_io_executor executor,
                                                crypto::PeerId local,
                                                ListenAddresses listen_addresses,
                                                EventHandler on_event, Options options) {
    auto service = open(std::move(executor), std::move(local), std::move(listen_addresses),
                        std::move(on_event), options);
    if (service) (*service)->run();
    return service;
}

Result<std::shared_ptr<Service>> Service::open(asio::any_io_executor executor, crypto::PeerId local,
                                               ListenAddresses listen_addresses,
                                               EventHandler on_event, Options options) {
    auto watcher = AddressWatcher::open(executor);
    if (!watcher) return std::unexpected(watcher.error());
    std::shared_ptr<Service> service(new Service(executor, std::move(local),
                                                 std::move(listen_addresses), std::move(on_event),
                                                 options, std::move(*watcher)));
    log::debug(kMdns, "mdns: peer name {} for {}", service->engine_.peer_name(),
               service->engine_.local_peer().to_base58());
    return service;
}

void Service::run() {
    asio::dispatch(executor_, [self = shared_from_this()] {
        if (self->running_ || self->stopped_) return;
        self->running_ = true;
        asio::co_spawn(
            self->executor_, [self] { return self->watch(); }, asio::detached);
        asio::co_spawn(
            self->executor_, [self] { return self->run_timer(); }, asio::detached);
    });
}

void Service::stop() {
    asio::dispatch(executor_, [self = shared_from_this()] { self->do_stop(); });
}

void Service::do_stop() {
    if (stopped_) return;
    stopped_ = true;
    watcher_->close();
    for (auto& [address, sockets] : sockets_) sockets->close();
    sockets_.clear();
    timer_.cancel();
}

asio::awaitable<void> Service::watch() {
    auto self = shared_from_this();
    while (!stopped_) {
        auto changes = co_await watcher_->next();
        if (stopped_) break;
        if (!changes) {
            log::warn(kMdns, "mdns: {}; interfaces are no longer watched", changes.error().message);
            break;
        }
        for (const AddressChange& c : *changes) {
            if (c.kind == AddressChange::Kind::added) add_address(c);
            if (c.kind == AddressChange::Kind::removed) remove_address(c.address);
        }
        flush();
    }
}

void Service::add_address(const AddressChange& change) {
    const std::uint32_t index = change.interface_index;
    const asio::ip::address_v4 address = change.address;
    if (sockets_.contains(address)) return;
    auto sockets = InterfaceSockets::open(executor_, index, address);
    if (!sockets) {
        log::warn(kMdns, "mdns: not running on {}: {}", address.to_string(),
                  sockets.error().message);
        return;
    }
    log::debug(kMdns, "mdns: running on {}/{} (interface {})", address.to_string(),
               change.prefix_length, index);
    sockets_.emplace(address, *sockets);
    engine_.add_interface(asio::ip::network_v4(address, change.prefix_length), Clock::now(),
                          change.peer);
    asio::co_spawn(
        executor_, [self = shared_from_this(), s = *sockets] { return self->receive(s); },
        asio::detached);
}

void Service::remove_address(asio::ip::address_v4 address) {
    auto it = sockets_.find(address);
    if (it == sockets_.end()) return;
    log::debug(kMdns, "mdns: stopped on {}", address.to_string());
    it->second->close();
    sockets_.erase(it);
    engine_.remove_interface(address);
}

asio::awaitable<void> Service::receive(std::shared_ptr<InterfaceSockets> sockets) {
    auto self = shared_from_this();
    // One byte more than we accept, so that an oversized datagram shows as such
    // instead of arriving silently cut.
    std::vector<std::uint8_t> buffer(kMaxDatagramSize + 1);
    while (!stopped_) {
        boost::system::error_code ec;
        co_await sockets->receiver().async_wait(asio::ip::udp::socket::wait_read,
                                                asio::redirect_error(asio::use_awaitable, ec));
        if (stopped_ || !sockets->receiver().is_open()) break;
        if (ec) {
            if (ec == asio::error::operation_aborted) break;
            log::debug(kMdns, "mdns: receive on {} failed: {}", sockets->address().to_string(),
                       ec.message());
            continue;
        }
        // What is waiting now, and no more: others get their turn on the strand.
        for (std::size_t i = 0; i < kMaxDatagramsPerWake && !stopped_; ++i) {
            auto datagram = sockets->receive(buffer);
            if (!datagram) {
                log::debug(kMdns, "{}", datagram.error().message);
                break;
            }
            if (!*datagram) break;
            const auto& d = **datagram;
            if (d.size > kMaxDatagramSize) continue;
            const auto link = link_address(sockets->address(), d.interface_index, d.source);
            if (!link) continue;  // came in where we do not run
            engine_.on_datagram(*link, d.source, std::span(buffer).first(d.size), Clock::now());
            flush();
        }
    }
}

std::optional<asio::ip::address_v4> Service::link_address(asio::ip::address_v4 read_on,
                                                          std::uint32_t index,
                                                          asio::ip::address_v4 source) const {
    if (index == 0) return read_on;
    // The socket that read it may belong to another interface; the kernel said which
    // one it came in on, and of that interface's addresses the one whose subnet holds
    // the source is the link it came from. None holds it: the engine drops it as
    // off-link. An interface we do not run on: nothing.
    std::optional<asio::ip::address_v4> first;
    for (const auto& [address, s] : sockets_) {
        if (s->interface_index() != index) continue;
        if (engine_.on_link(address, source)) return address;
        if (!first) first = address;
    }
    return first;
}

asio::awaitable<void> Service::run_timer() {
    auto self = shared_from_this();
    while (!stopped_) {
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped_) break;
        // A re-arm cancels the wait; only a wait that ran out means something is due.
        if (timer_.expiry() > Clock::now()) continue;
        engine_.on_timer(Clock::now());
        flush();
    }
}

void Service::flush() {
    for (const Transmit& t : engine_.take_transmits()) {
        auto it = sockets_.find(t.interface_address);
        if (it == sockets_.end()) continue;
        if (auto ok = it->second->send(t.bytes); !ok) log::debug(kMdns, "{}", ok.error().message);
    }
    for (const Event& event : engine_.take_events()) {
        if (stopped_) return;
        if (on_event_) on_event_(event);
    }
    if (stopped_) return;
    const auto deadline = engine_.next_deadline();
    const auto when = deadline ? *deadline : Clock::now() + std::chrono::hours(24);
    if (when != timer_.expiry()) timer_.expires_at(when);
}

}  // namespace networking::discovery::mdns
