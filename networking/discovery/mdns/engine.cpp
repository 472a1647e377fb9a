#include "networking/discovery/mdns/engine.h"

#include "networking/discovery/mdns/packets.h"

#include <algorithm>

namespace networking::discovery::mdns {
namespace {

// A label of 32 to 63 lowercase letters and digits: long enough that two nodes never
// pick the same one, and not our peer id.
std::string random_peer_name(std::mt19937_64& rng) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> length(32, 63), pick(0, kAlphabet.size() - 1);
    std::string name(length(rng), ' ');
    for (char& c : name) c = kAlphabet[pick(rng)];
    return name;
}

std::uint32_t ttl_seconds(std::chrono::seconds ttl) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ttl.count(), 0, INT32_MAX));
}

}  // namespace

Engine::Engine(crypto::PeerId local, ListenAddresses listen, Config config, std::uint64_t seed,
               TableLimits limits, AdmissionLimits admission)
    : local_(std::move(local)),
      listen_(std::move(listen)),
      config_(config),
      rng_(seed),
      peer_name_(random_peer_name(rng_)),
      table_(limits),
      limiter_(admission) {}

void Engine::add_interface(boost::asio::ip::network_v4 network, TimePoint now,
                           std::optional<boost::asio::ip::address_v4> far_end) {
    const auto address = network.address();
    if (interfaces_.contains(address)) return;
    std::uniform_int_distribution<int> jitter(0, static_cast<int>(kMaxJitter.count()));
    interfaces_.emplace(address, Interface{network,
                                           far_end,
                                           QuerySchedule(now, config_.query_interval,
                                                         std::chrono::milliseconds(jitter(rng_))),
                                           {},
                                           {},
                                           false});
    on_timer(now);  // the first query goes out at once
}

void Engine::remove_interface(boost::asio::ip::address_v4 address) {
    interfaces_.erase(address);
}

bool Engine::on_link(boost::asio::ip::address_v4 interface_address,
                     boost::asio::ip::address_v4 source) const {
    auto it = interfaces_.find(interface_address);
    return it != interfaces_.end() && on_link(it->second, source);
}

std::vector<boost::asio::ip::address_v4> Engine::interfaces() const {
    std::vector<boost::asio::ip::address_v4> out;
    for (const auto& [address, iface] : interfaces_) out.push_back(address);
    return out;
}

void Engine::respond(boost::asio::ip::address_v4 address, Interface& iface, TimePoint now) {
    const std::vector<multiaddr::Multiaddr> listen =
        listen_ ? listen_() : std::vector<multiaddr::Multiaddr>{};
    for (auto& bytes :
         build_responses({peer_name_, &local_, listen, address, ttl_seconds(config_.ttl)}))
        transmits_.push_back(Transmit{address, std::move(bytes)});
    if (iface.meta_due)
        transmits_.push_back(Transmit{address, build_meta_response(ttl_seconds(config_.ttl))});
    iface.meta_due = false;
    iface.response_due.reset();
    iface.last_response = now;
}

void Engine::request_response(boost::asio::ip::address_v4 address, Interface& iface, bool meta,
                              TimePoint now) {
    iface.meta_due |= meta;
    if (!iface.last_response || now - *iface.last_response >= kMinResponseGap) {
        respond(address, iface, now);
    } else if (!iface.response_due) {
        iface.response_due = *iface.last_response + kMinResponseGap;
    }
}

bool Engine::on_link(const Interface& iface, boost::asio::ip::address_v4 source) {
    if (iface.far_end && source == *iface.far_end) return true;
    const std::uint32_t mask = iface.network.netmask().to_uint();
    return (source.to_uint() & mask) == (iface.network.address().to_uint() & mask);
}

void Engine::read_response(Interface& iface, boost::asio::ip::address_v4 source,
                           const Message& message, TimePoint now) {
    bool heard_of_someone = false, refused = false, news = false;
    ReadWork work;
    for (const Announcement& a : read_announcements(message, local_, &work)) {
        heard_of_someone = true;
        const TimePoint expiry =
            now + std::min<std::chrono::seconds>(std::chrono::seconds(a.ttl), kMaxTtl);
        std::vector<multiaddr::Multiaddr> addrs;
        for (const multiaddr::Multiaddr& advertised : a.addresses) {
            auto addr = rewrite_to_source(advertised, source);
            if (!addr) continue;
            addr->push_p2p(a.peer);
            addrs.push_back(std::move(*addr));
        }
        // A pair that is already over adds nothing, so only live ones count as new.
        const bool brings_news =
            expiry > now && std::any_of(addrs.begin(), addrs.end(), [&](const auto& addr) {
                return !table_.contains(a.peer, addr);
            });
        const bool admitted = !brings_news || limiter_.admit(source, now);
        if (!admitted) {
            ++counters_.announcements_refused;
            refused = true;
        } else if (brings_news) {
            news = true;
        }
        for (const multiaddr::Multiaddr& addr : addrs) {
            if (admitted || table_.contains(a.peer, addr))
                table_.observe(a.peer, addr, source, expiry, now, events_);
        }
    }
    counters_.read_work.ptrs_read += work.ptrs_read;
    counters_.read_work.strings_parsed += work.strings_parsed;
    // Refused news is asked for again, and so is more after news (see QuerySchedule).
    if (refused)
        iface.schedule.on_news_refused(now);
    else if (heard_of_someone)
        iface.schedule.on_answer(news);
}

void Engine::on_datagram(boost::asio::ip::address_v4 interface_address,
                         boost::asio::ip::address_v4 source, std::span<const std::uint8_t> bytes,
                         TimePoint now) {
    auto it = interfaces_.find(interface_address);
    if (it == interfaces_.end()) return;
    if (!on_link(it->second, source)) {
        ++counters_.off_link_dropped;
        return;
    }
    auto message = parse_message(bytes);
    if (!message) return;  // malformed: nothing to learn, nothing to answer
    const Classification c = classify(*message);
    if (c.asks_for_peers || c.asks_for_services)
        request_response(interface_address, it->second, c.asks_for_services, now);
    if (c.is_response) read_response(it->second, source, *message, now);
    table_.expire(now, events_);
}

void Engine::on_timer(TimePoint now) {
    for (auto& [address, iface] : interfaces_) {
        if (iface.schedule.next_query() <= now && iface.schedule.take_query(now))
            transmits_.push_back(Transmit{address, build_query()});
        if (iface.response_due && *iface.response_due <= now) respond(address, iface, now);
    }
    table_.expire(now, events_);
}

std::optional<TimePoint> Engine::next_deadline() const {
    std::optional<TimePoint> out = table_.next_expiry();
    auto consider = [&](TimePoint t) {
        if (!out || t < *out) out = t;
    };
    for (const auto& [address, iface] : interfaces_) {
        consider(iface.schedule.next_query());
        if (iface.response_due) consider(*iface.response_due);
    }
    return out;
}

}  // namespace networking::discovery::mdns
