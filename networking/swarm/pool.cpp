#include "networking/swarm/pool.h"

#include "networking/swarm/handler.h"

#include "networking/multiaddr/ext.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <fmt/format.h>

#include <algorithm>

namespace networking::swarm {
namespace {

constexpr std::string_view kLogTarget = log_targets::kSwarm;
constexpr std::string_view kDialedSelf = "the address leads back to this node";

multiaddr::Multiaddr with_peer(multiaddr::Multiaddr addr, const crypto::PeerId& peer) {
    if (addr.peer_id()) return addr;
    return addr.push_p2p(peer);
}

template <typename K>
void decrement(std::map<K, std::size_t>& counts, const K& key) {
    auto it = counts.find(key);
    if (it == counts.end()) return;
    if (--it->second == 0) counts.erase(it);
}

bool forbids_when_connected(PeerCondition c) {
    return c == PeerCondition::disconnected_and_not_dialing || c == PeerCondition::disconnected;
}

}  // namespace

std::string_view refused_name(Refused reason) {
    switch (reason) {
        case Refused::shut_down:
            return "swarm shut down";
        case Refused::local_peer:
            return "this node itself";
        case Refused::dial_condition:
            return "dial condition";
        case Refused::no_addresses:
            return "no addresses";
        case Refused::dial_queue_full:
            return "dial queue full";
        case Refused::peer_connected:
            return "peer connected meanwhile";
        case Refused::established_per_peer:
            return "connections per peer";
        case Refused::established_total:
            return "connections in total";
    }
    return "other";
}

ConnectionPool::ConnectionPool(crypto::PeerId local, Limits limits, Clock::duration idle_timeout)
    : local_(std::move(local)), limits_(limits), idle_timeout_(idle_timeout) {}

Refusal ConnectionPool::refuse(Refused reason, std::string text) {
    ++refusals_[static_cast<std::size_t>(reason)];
    return Refusal{reason, std::move(text)};
}

bool ConnectionPool::stalled_lately(const boost::asio::ip::address& ip,
                                    Clock::time_point now) const {
    auto it = stalled_.find(ip);
    return it != stalled_.end() && now - it->second < kStalledAddressMemory;
}

void ConnectionPool::remember_stall(const boost::asio::ip::address& ip, Clock::time_point now) {
    if (!stalled_.contains(ip) && stalled_.size() >= kMaxRememberedStalledAddresses) {
        // Forget the oldest stall: at worst that address competes as a fresh one again.
        auto oldest =
            std::min_element(stalled_.begin(), stalled_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        stalled_.erase(oldest);
    }
    stalled_[ip] = now;
}

bool ConnectionPool::dialing_bare(const std::vector<multiaddr::Multiaddr>& addresses) const {
    std::vector<multiaddr::TcpAddr> wanted;
    for (const auto& a : addresses)
        if (auto tcp = multiaddr::try_to_tcp_addr(a)) wanted.push_back(*tcp);
    if (wanted.empty()) return false;
    for (const auto& [id, d] : dials_) {
        if (d.peer) continue;
        for (const auto& a : d.addresses) {
            auto tcp = multiaddr::try_to_tcp_addr(a);
            if (!tcp) continue;
            for (const auto& w : wanted)
                if (w == *tcp) return true;
        }
    }
    return false;
}

std::expected<std::uint64_t, Refusal> ConnectionPool::request_dial(
    const DialOpts& opts, std::vector<multiaddr::Multiaddr> addresses, Clock::time_point now) {
    if (shut_down_) return std::unexpected(refuse(Refused::shut_down, "swarm is shut down"));
    if (opts.peer) {
        if (*opts.peer == local_)
            return std::unexpected(refuse(Refused::local_peer, "dial to the local peer"));
        const bool connected = is_connected(*opts.peer);
        const bool dialing = is_dialing(*opts.peer) || dialing_bare(addresses);
        bool ok = true;
        switch (opts.condition) {
            case PeerCondition::disconnected_and_not_dialing:
                ok = !connected && !dialing;
                break;
            case PeerCondition::disconnected:
                ok = !connected;
                break;
            case PeerCondition::not_dialing:
                ok = !dialing;
                break;
            case PeerCondition::always:
                break;
        }
        // Not counted: discovery asks again for every known peer every few seconds.
        if (!ok)
            return std::unexpected(Refusal{Refused::dial_condition, "dial condition was false"});
        for (auto& a : addresses) a = with_peer(a, *opts.peer);
    }
    if (addresses.empty())
        return std::unexpected(refuse(Refused::no_addresses, "no addresses to dial"));

    Dial dial{opts.peer, std::move(addresses), {}, 0, false, opts.condition};
    bool all_stalled = true;
    for (const auto& a : dial.addresses) {
        if (auto tcp = multiaddr::try_to_tcp_addr(a)) {
            if (std::find(dial.ips.begin(), dial.ips.end(), tcp->ip) == dial.ips.end())
                dial.ips.push_back(tcp->ip);
            all_stalled = all_stalled && stalled_lately(tcp->ip, now);
        }
    }
    dial.priority = (!dial.ips.empty() && all_stalled) ? 1 : 0;

    if (dials_waiting() >= limits_.queued_dials) {
        if (dial.priority == 0 && !queue_[1].empty()) {
            drop_waiting(queue_[1].back(),
                         "dial queue full; gave way to an address that has not stalled");
        } else {
            return std::unexpected(
                refuse(Refused::dial_queue_full,
                       fmt::format("dial queue full ({} waiting)", dials_waiting())));
        }
    }
    const std::uint64_t id = next_dial_++;
    if (dial.peer) ++dialing_peers_[*dial.peer];
    queue_[dial.priority].push_back(id);
    dials_.emplace(id, std::move(dial));
    return id;
}

void ConnectionPool::end_dial(std::map<std::uint64_t, Dial>::iterator it) {
    Dial& d = it->second;
    if (d.started) {
        --in_flight_;
        for (const auto& ip : d.ips) decrement(in_flight_by_ip_, ip);
    } else {
        auto& q = queue_[d.priority];
        q.erase(std::remove(q.begin(), q.end(), it->first), q.end());
    }
    if (d.peer) decrement(dialing_peers_, *d.peer);
    dials_.erase(it);
}

void ConnectionPool::drop_waiting(std::uint64_t id, std::string why) {
    auto it = dials_.find(id);
    if (it == dials_.end()) return;
    const Refused reason =
        why.starts_with("dial queue full") ? Refused::dial_queue_full : Refused::peer_connected;
    refuse(reason, {});
    dropped_.push_back(DialFailure{it->second.peer, std::move(why), id});
    end_dial(it);
}

std::optional<DialFailure> ConnectionPool::take_dropped_dial() {
    if (dropped_.empty()) return std::nullopt;
    auto f = std::move(dropped_.front());
    dropped_.pop_front();
    return f;
}

std::vector<ConnectionPool::DialStart> ConnectionPool::dials_to_start(Clock::time_point) {
    std::vector<DialStart> out;
    for (auto& q : queue_) {
        std::deque<std::uint64_t> keep;
        std::vector<std::uint64_t> connected;
        for (const std::uint64_t id : q) {
            Dial& d = dials_.at(id);
            if (d.peer && forbids_when_connected(d.condition) && is_connected(*d.peer)) {
                connected.push_back(id);
                keep.push_back(id);  // dropped below, after this walk
                continue;
            }
            bool fits = in_flight_ < limits_.dials_in_flight;
            for (const auto& ip : d.ips) {
                auto n = in_flight_by_ip_.find(ip);
                if (n != in_flight_by_ip_.end() && n->second >= limits_.dials_per_ip) fits = false;
            }
            if (!fits) {
                keep.push_back(id);
                continue;
            }
            d.started = true;
            ++in_flight_;
            for (const auto& ip : d.ips) ++in_flight_by_ip_[ip];
            out.push_back(DialStart{id, d.peer, d.addresses});
        }
        q = std::move(keep);
        for (const std::uint64_t id : connected)
            drop_waiting(id, "the peer connected while the dial waited");
    }
    return out;
}

ConnectionRef ConnectionPool::find(const ConnectionId& id) const {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.conn;
}

ConnectionPool::Applied ConnectionPool::apply(const Input& in, Clock::time_point now) {
    if (const auto* e = std::get_if<input::Established>(&in)) {
        const auto& conn = e->conn;
        std::optional<crypto::PeerId> dialled;
        if (e->dial) {
            if (auto d = dials_.find(*e->dial); d != dials_.end()) {
                dialled = d->second.peer;
                if (auto tcp = multiaddr::try_to_tcp_addr(conn->remote_addr))
                    stalled_.erase(tcp->ip);
                end_dial(d);
            }
        }
        auto refused = [&](Refused reason, std::string text) -> Applied {
            refuse(reason, text);
            log::debug(kLogTarget, "[{}] {} {}: {}; closing", conn->id,
                       conn->outbound ? "outbound to" : "inbound from",
                       conn->remote_addr.to_string(), text);
            Applied out{std::nullopt, conn};
            if (e->dial)
                out.event = DialFailure{dialled, std::move(text), e->dial, ErrorKind::refused};
            return out;
        };
        if (shut_down_) return Applied{std::nullopt, conn};
        // An address that leads back to this node (our own listener in a bootstrap list):
        // both of its ends arrive here. Never a peer.
        if (conn->remote_peer == local_)
            return refused(Refused::local_peer, std::string(kDialedSelf));
        if (auto p = peers_.find(conn->remote_peer);
            p != peers_.end() && p->second >= limits_.established_per_peer) {
            return refused(Refused::established_per_peer,
                           fmt::format("already {} connections to {}", p->second,
                                       conn->remote_peer.to_base58()));
        }
        if (connections_.size() >= limits_.established_total) {
            return refused(Refused::established_total,
                           fmt::format("already {} connections in total", connections_.size()));
        }
        auto& count = peers_[conn->remote_peer];
        const std::size_t others = count;
        ++count;
        connections_[conn->id] = Entry{conn, std::nullopt};
        log::debug(kLogTarget, "[{}] established with {} ({})", conn->id,
                   conn->remote_peer.to_base58(), conn->outbound ? "outbound" : "inbound");
        return Applied{ConnectionEstablished{conn->remote_peer, conn->id, stream_opener(conn),
                                             others, e->dial},
                       nullptr};
    }
    if (const auto* c = std::get_if<input::Closed>(&in)) {
        auto it = connections_.find(c->conn->id);
        if (it == connections_.end()) return {};
        connections_.erase(it);
        std::size_t remaining = 0;
        if (auto p = peers_.find(c->conn->remote_peer); p != peers_.end()) {
            remaining = p->second > 0 ? p->second - 1 : 0;
            if (remaining == 0)
                peers_.erase(p);
            else
                p->second = remaining;
        }
        log::debug(kLogTarget, "[{}] closed", c->conn->id);
        return Applied{ConnectionClosed{c->conn->remote_peer, c->conn->id, c->conn->remote_addr,
                                        c->conn->outbound, remaining},
                       nullptr};
    }
    if (const auto* f = std::get_if<input::DialFailed>(&in)) {
        if (auto d = dials_.find(f->dial); d != dials_.end()) {
            if (f->timed_out) {
                for (const auto& ip : d->second.ips) remember_stall(ip, now);
            }
            end_dial(d);
        }
        log::debug(kLogTarget, "dial {} failed: {}", f->peer ? f->peer->to_base58() : "(no peer)",
                   f->error);
        return Applied{DialFailure{f->peer, f->error, f->dial, f->kind}, nullptr};
    }
    return {};
}

std::vector<ConnectionRef> ConnectionPool::idle(
    Clock::time_point now, const std::function<bool(const ConnectionId&)>& keep_alive,
    const std::function<bool(const ConnectionRef&)>& is_closed,
    std::optional<Clock::time_point>& next_due) {
    std::vector<ConnectionRef> out;
    next_due.reset();
    for (auto& [id, entry] : connections_) {
        if (is_closed(entry.conn)) continue;  // its Closed input is on the way
        if (keep_alive(id)) {
            entry.idle_since.reset();
            continue;
        }
        if (!entry.idle_since) entry.idle_since = now;
        const auto due = *entry.idle_since + idle_timeout_;
        if (due <= now) {
            log::debug(kLogTarget, "[{}] idle; closing", id);
            out.push_back(entry.conn);
            continue;
        }
        if (!next_due || due < *next_due) next_due = due;
    }
    return out;
}

std::vector<ConnectionRef> ConnectionPool::shut_down() {
    std::vector<ConnectionRef> out;
    if (shut_down_) return out;
    shut_down_ = true;
    for (auto& [id, entry] : connections_) out.push_back(entry.conn);
    connections_.clear();
    peers_.clear();
    dials_.clear();
    queue_[0].clear();
    queue_[1].clear();
    dialing_peers_.clear();
    in_flight_by_ip_.clear();
    in_flight_ = 0;
    dropped_.clear();
    return out;
}

std::optional<std::string> ConnectionPool::refusal_summary(Clock::time_point now) {
    if (!last_summary_) {
        last_summary_ = now;
        return std::nullopt;
    }
    if (now - *last_summary_ < kRefusalSummaryInterval) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < kRefusedKinds; ++i) {
        if (refusals_[i] == 0) continue;
        if (!text.empty()) text += ", ";
        text += fmt::format("{}: {}", refused_name(static_cast<Refused>(i)), refusals_[i]);
    }
    last_summary_ = now;
    refusals_.fill(0);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace networking::swarm
