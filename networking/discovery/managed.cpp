#include "networking/discovery/managed.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace networking::discovery::managed {

MdnsFactory real_mdns() {
    return [](asio::any_io_executor ex, crypto::PeerId local, mdns::Service::ListenAddresses listen,
              mdns::Service::EventHandler on_event) {
        mdns::Service::Options options;
        options.config.ttl = kMdnsTtl;
        options.config.query_interval = kMdnsQueryInterval;
        return mdns::Service::open(std::move(ex), std::move(local), std::move(listen),
                                   std::move(on_event), options);
    };
}

Behaviour::Behaviour(protocols::PingConfig ping) : ping_config_(ping) {}

Result<std::unique_ptr<Behaviour>> Behaviour::create(asio::any_io_executor executor,
                                                     const crypto::PeerId& local,
                                                     protocols::PingConfig ping, MdnsFactory mdns) {
    std::unique_ptr<Behaviour> b(new Behaviour(ping));
    auto listen = b->listen_;
    auto events = b->mdns_events_;
    auto service = mdns(
        std::move(executor), local,
        [listen] {
            std::lock_guard lock(listen->mutex);
            return listen->fn ? listen->fn() : std::vector<multiaddr::Multiaddr>{};
        },
        [events](const mdns::Event& e) { events->push_back(e); });
    if (!service) return std::unexpected(service.error());
    b->mdns_ = std::move(*service);
    return b;
}

Behaviour::~Behaviour() {
    if (mdns_) mdns_->stop();
    for (auto& [id, p] : pingers_) {
        asio::post(p.executor, [pinger = p.pinger] { pinger->stop(); });
    }
}

void Behaviour::attach(const swarm::SwarmContext& ctx) {
    {
        std::lock_guard lock(listen_->mutex);
        listen_->fn = ctx.listen_addresses;
    }
    mdns_events_->set_waker(ctx.wake);
    ping_events_->set_waker(ctx.wake);
}

void Behaviour::on_swarm_event(const swarm::SwarmEvent& event) {
    if (const auto* e = std::get_if<swarm::ConnectionEstablished>(&event)) {
        if (e->opener->is_closed()) return;  // gone already: nothing to ping on
        std::weak_ptr<util::WakerDeque<PingResult>> results = ping_events_;
        auto pinger = protocols::Pinger::create(
            e->opener, e->connection, ping_config_,
            [results, peer = e->peer](const std::string& id,
                                      const protocols::PingOutcome& outcome) {
                if (auto r = results.lock())
                    r->push_back(PingResult{peer, id, outcome.has_value()});
            });
        pinger->start();
        pingers_[e->connection] = Pinging{std::move(pinger), e->opener->executor()};
    } else if (const auto* c = std::get_if<swarm::ConnectionClosed>(&event)) {
        if (auto it = pingers_.find(c->connection); it != pingers_.end()) {
            asio::post(it->second.executor, [pinger = it->second.pinger] { pinger->stop(); });
            pingers_.erase(it);
        }
    }
}

void Behaviour::on_inbound_stream(const swarm::StreamOpenerPtr&, const std::string& protocol,
                                  transport::ByteStreamPtr stream) {
    if (protocol != protocols::kPingProtocol) return;
    auto ex = stream->executor();
    asio::co_spawn(ex, protocols::ping_responder(std::move(stream)), asio::detached);
}

std::optional<Event> Behaviour::poll() {
    if (!mdns_running_) {
        mdns_running_ = true;
        if (mdns_) mdns_->run();  // (tests stand in for mDNS with no service at all)
    }
    // mDNS first: its reports come out in batches of one kind, in the order heard.
    if (auto first = mdns_events_->pop_front()) {
        if (auto* d = std::get_if<mdns::Discovered>(&*first)) {
            MdnsDiscovered batch{{std::move(*d)}};
            return batch;
        }
        MdnsExpired batch{{std::get<mdns::Expired>(std::move(*first))}};
        return batch;
    }
    if (auto ping = ping_events_->pop_front()) return *ping;
    return std::nullopt;
}

}  // namespace networking::discovery::managed
