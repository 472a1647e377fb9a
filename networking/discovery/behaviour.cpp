#include "networking/discovery/behaviour.h"

#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <algorithm>

namespace networking::discovery {
namespace {

constexpr std::string_view kLogTarget = log_targets::kDiscovery;

// Invariants mDNS guarantees; broken only by a programming error, reported as such.
void invariant_broken(std::string_view what) {
    log::error(kLogTarget, "{}", what);
}

// The wait after the n-th dial (n >= 1) of an address that has never worked.
swarm::Clock::duration backoff_after(std::uint32_t dials) {
    const std::uint32_t doublings = std::min<std::uint32_t>(dials - 1, 16);
    return std::min<swarm::Clock::duration>(kRetryInterval * (std::int64_t{1} << doublings),
                                            kMaxRedialBackoff);
}

}  // namespace

bool is_link_local(const boost::asio::ip::address& ip) {
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        return b[0] == 169 && b[1] == 254;
    }
    const auto b = ip.to_v6().to_bytes();
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

Result<std::unique_ptr<Behaviour>> Behaviour::create(
    asio::any_io_executor executor, const crypto::PeerId& local,
    std::vector<multiaddr::Multiaddr> bootstrap_peers, protocols::PingConfig ping,
    managed::MdnsFactory mdns) {
    auto managed = managed::Behaviour::create(std::move(executor), local, ping, std::move(mdns));
    if (!managed) return std::unexpected(managed.error());
    return std::unique_ptr<Behaviour>(
        new Behaviour(std::move(*managed), std::move(bootstrap_peers)));
}

Behaviour::Behaviour(std::unique_ptr<managed::Behaviour> managed,
                     std::vector<multiaddr::Multiaddr> bootstrap)
    : managed_(std::move(managed)),
      bootstrap_peers_(std::move(bootstrap)),
      retry_at_(swarm::Clock::now() + kRetryInterval) {}

void Behaviour::attach(const swarm::SwarmContext& ctx) {
    managed_->attach(ctx);
    pending_.set_waker(ctx.wake);
}

void Behaviour::on_swarm_event(const swarm::SwarmEvent& event) {
    managed_->on_swarm_event(event);
    if (const auto* e = std::get_if<swarm::ConnectionEstablished>(&event)) {
        on_established(e->peer, *e->opener);
        auto tcp = multiaddr::try_to_tcp_addr(e->opener->remote_addr());
        if (!tcp) return;
        ++connected_endpoints_[{tcp->ip, tcp->port}];
        ++connected_peers_[e->peer];
        pending_.push_back(ConnectionEstablished{e->peer, e->connection, tcp->ip, tcp->port});
    } else if (const auto* c = std::get_if<swarm::ConnectionClosed>(&event)) {
        auto tcp = multiaddr::try_to_tcp_addr(c->remote_addr);
        if (!tcp) return;
        auto decrement = [](auto& table, const auto& key) {
            auto it = table.find(key);
            if (it == table.end()) return;
            if (it->second <= 1)
                table.erase(it);
            else
                --it->second;
        };
        decrement(connected_endpoints_, Endpoint{tcp->ip, tcp->port});
        decrement(connected_peers_, c->peer);
        ping_failures_.erase({c->peer, c->connection});
        pending_.push_back(ConnectionClosed{c->peer, c->connection, tcp->ip, tcp->port});
    }
}

void Behaviour::on_inbound_stream(const swarm::StreamOpenerPtr& conn, const std::string& protocol,
                                  transport::ByteStreamPtr stream) {
    managed_->on_inbound_stream(conn, protocol, std::move(stream));
}

Behaviour::Redial* Behaviour::redial_of(const crypto::PeerId& peer,
                                        const multiaddr::Multiaddr& addr) {
    auto it = redial_.find(peer);
    if (it == redial_.end()) return nullptr;
    auto r = std::find_if(it->second.begin(), it->second.end(),
                          [&](const Redial& x) { return x.addr == addr; });
    return r == it->second.end() ? nullptr : &*r;
}

void Behaviour::on_established(const crypto::PeerId& peer, const swarm::StreamOpener& opener) {
    auto it = redial_.find(peer);
    if (it == redial_.end()) return;
    const auto remote = multiaddr::try_to_tcp_addr(opener.remote_addr());
    for (Redial& r : it->second) {
        const auto tcp = multiaddr::try_to_tcp_addr(r.addr);
        if (opener.outbound() && remote && tcp && tcp->ip == remote->ip &&
            tcp->port == remote->port)
            r.worked = true;
        r.dials = 0;
        r.due = swarm::Clock::time_point::min();
    }
}

std::vector<multiaddr::Multiaddr> Behaviour::addresses_of_peer(const crypto::PeerId& peer) {
    auto it = discovered_peers_.find(peer);
    return it == discovered_peers_.end() ? std::vector<multiaddr::Multiaddr>{} : it->second;
}

swarm::DialOpts Behaviour::dial_discovered(const crypto::PeerId& peer,
                                           const multiaddr::Multiaddr& addr) {
    return swarm::DialOpts{peer, {addr}, swarm::PeerCondition::disconnected_and_not_dialing, false};
}

void Behaviour::handle(managed::Event event, swarm::Clock::time_point now) {
    if (auto* d = std::get_if<managed::MdnsDiscovered>(&event)) {
        for (auto& [peer, addr] : d->pairs) {
            pending_.push_back(dial_discovered(peer, addr));
            auto& addrs = discovered_peers_[peer];
            if (std::find(addrs.begin(), addrs.end(), addr) != addrs.end()) {
                invariant_broken("cannot discover a discovered peer");
                continue;
            }
            addrs.push_back(addr);
            redial_[peer].push_back(Redial{addr, false, 1, now + backoff_after(1)});
        }
    } else if (auto* x = std::get_if<managed::MdnsExpired>(&event)) {
        for (auto& [peer, addr] : x->pairs) {
            auto it = discovered_peers_.find(peer);
            if (it == discovered_peers_.end()) {
                invariant_broken("nonexistent peer cannot expire");
                continue;
            }
            auto a = std::find(it->second.begin(), it->second.end(), addr);
            if (a == it->second.end()) {
                invariant_broken("nonexistent multiaddress cannot expire");
                continue;
            }
            it->second.erase(a);
            if (it->second.empty()) discovered_peers_.erase(it);
            if (auto r = redial_.find(peer); r != redial_.end()) {
                std::erase_if(r->second, [&](const Redial& x) { return x.addr == addr; });
                if (r->second.empty()) redial_.erase(r);
            }
        }
    } else if (auto* p = std::get_if<managed::PingResult>(&event)) {
        const auto key = std::make_pair(p->peer, p->connection);
        if (p->ok) {
            ping_failures_.erase(key);
            return;
        }
        auto& count = ping_failures_[key];
        if (count < 255) ++count;
        if (count >= kMaxPingFailures) {
            ping_failures_.erase(key);
            log::debug(kLogTarget, "[{}] {} missed {} pings; closing", p->connection,
                       p->peer.to_base58(), kMaxPingFailures);
            // Only this connection, and before anything else waiting.
            pending_.push_front(swarm::CloseConnection{p->peer, p->connection});
        }
    }
}

void Behaviour::on_retry_tick(swarm::Clock::time_point now) {
    ++retry_ticks_;
    const auto snapshot = discovered_peers_;
    for (const auto& [peer, addrs] : snapshot) {
        const bool connected = connected_peers_.contains(peer);
        for (const auto& addr : addrs) {
            auto tcp = multiaddr::try_to_tcp_addr(addr);
            if (tcp && is_link_local(tcp->ip) && connected &&
                retry_ticks_ % kLinkLocalRetryEvery != 0) {
                continue;
            }
            if (Redial* r = redial_of(peer, addr); r != nullptr && !r->worked) {
                if (now < r->due) continue;
                // While the peer is connected the swarm does not dial it, so the try
                // does not count against the address.
                if (!connected) ++r->dials;
                r->due = now + backoff_after(std::max<std::uint32_t>(r->dials, 1));
            }
            pending_.push_back(dial_discovered(peer, addr));
        }
    }
    for (const auto& addr : bootstrap_peers_) {
        auto tcp = multiaddr::try_to_tcp_addr(addr);
        if (tcp && connected_endpoints_.contains({tcp->ip, tcp->port})) continue;
        pending_.push_back(
            swarm::DialOpts{std::nullopt, {addr}, swarm::PeerCondition::always, false});
    }
}

std::optional<swarm::ToSwarm<Event>> Behaviour::poll(swarm::Clock::time_point now) {
    while (auto event = managed_->poll()) handle(std::move(*event), now);
    if (now >= retry_at_) {
        on_retry_tick(now);
        retry_at_ = now + kRetryInterval;
    }
    return pending_.pop_front();
}

}  // namespace networking::discovery
