#include "networking/discovery/mdns/peer_table.h"

#include <algorithm>

namespace networking::discovery::mdns {

std::size_t PeerTable::group_size(boost::asio::ip::address_v4 source) const {
    return static_cast<std::size_t>(std::count_if(
        peers_.begin(), peers_.end(), [&](const auto& p) { return p.second.source == source; }));
}

void PeerTable::evict(std::map<crypto::PeerId, Entry>::iterator it, std::vector<Event>& events) {
    for (Address& a : it->second.addresses) events.push_back(Expired{it->first, std::move(a.addr)});
    peers_.erase(it);
}

bool PeerTable::make_room(boost::asio::ip::address_v4 source, std::vector<Event>& events) {
    if (group_size(source) >= limits_.max_peers_per_source) return false;
    if (peers_.size() < limits_.max_peers) return true;
    // Size of each sender's group, then the newest arrival among the largest groups.
    std::map<boost::asio::ip::address_v4, std::size_t> groups;
    for (const auto& [id, e] : peers_) ++groups[e.source];
    std::size_t largest = 0;
    for (const auto& [ip, n] : groups) largest = std::max(largest, n);
    auto victim = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        if (groups[it->second.source] != largest) continue;
        if (victim == peers_.end() || it->second.arrival > victim->second.arrival) victim = it;
    }
    if (victim == peers_.end()) return false;
    evict(victim, events);
    return true;
}

void PeerTable::observe(const crypto::PeerId& peer, const multiaddr::Multiaddr& addr,
                        boost::asio::ip::address_v4 source, TimePoint expiry, TimePoint now,
                        std::vector<Event>& events) {
    expiry = std::min(expiry, now + kMaxTtl);
    auto it = peers_.find(peer);
    if (it != peers_.end()) {
        auto& list = it->second.addresses;
        auto known = std::find_if(list.begin(), list.end(),
                                  [&](const Address& a) { return a.addr == addr; });
        if (known != list.end()) {
            known->expiry = std::max(known->expiry, expiry);
            return;
        }
    }
    // Nothing to add for a pair that is already over.
    if (expiry <= now) return;
    if (it == peers_.end()) {
        if (!make_room(source, events)) return;
        it = peers_.emplace(peer, Entry{source, arrivals_++, {}}).first;
    }
    auto& list = it->second.addresses;
    if (list.size() >= limits_.max_addresses_per_peer) {
        auto soonest = std::min_element(
            list.begin(), list.end(),
            [](const Address& a, const Address& b) { return a.expiry < b.expiry; });
        events.push_back(Expired{peer, std::move(soonest->addr)});
        list.erase(soonest);
    }
    list.push_back(Address{addr, expiry});
    events.push_back(Discovered{peer, addr});
}

void PeerTable::expire(TimePoint now, std::vector<Event>& events) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        auto& list = it->second.addresses;
        for (auto a = list.begin(); a != list.end();) {
            if (a->expiry <= now) {
                events.push_back(Expired{it->first, std::move(a->addr)});
                a = list.erase(a);
            } else {
                ++a;
            }
        }
        it = list.empty() ? peers_.erase(it) : std::next(it);
    }
}

std::optional<TimePoint> PeerTable::next_expiry() const {
    std::optional<TimePoint> out;
    for (const auto& [id, e] : peers_)
        for (const Address& a : e.addresses)
            if (!out || a.expiry < *out) out = a.expiry;
    return out;
}

std::size_t PeerTable::address_count() const {
    std::size_t n = 0;
    for (const auto& [id, e] : peers_) n += e.addresses.size();
    return n;
}

bool PeerTable::contains(const crypto::PeerId& peer, const multiaddr::Multiaddr& addr) const {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return false;
    return std::any_of(it->second.addresses.begin(), it->second.addresses.end(),
                       [&](const Address& a) { return a.addr == addr; });
}

}  // namespace networking::discovery::mdns
