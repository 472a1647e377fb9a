#include "networking/discovery/mdns/packets.h"

#include <algorithm>

namespace networking::discovery::mdns {
namespace {

using multiaddr::Multiaddr;
using multiaddr::Protocol;

// Records that name only us get the cache-flush bit, as RFC 6762 asks; the shared
// PTR does not.
constexpr std::uint16_t kClassUnique = kClassIn | kClassTopBit;

const Name& service_name() {
    static const Name name = *Name::from_text(kServiceName);
    return name;
}
const Name& meta_name() {
    static const Name name = *Name::from_text(kMetaQueryName);
    return name;
}
const Name& local_domain() {
    static const Name name = *Name::from_text("local");
    return name;
}

bool asks_for(const Question& q, const Name& name) {
    return (q.type == rr_type::PTR || q.type == rr_type::ANY) && q.name.equals(name);
}

// Our advertised form of one listen address on one interface.
Multiaddr for_interface(const Multiaddr& addr, boost::asio::ip::address_v4 iface) {
    const auto& c = addr.components();
    const bool wildcard =
        !c.empty() && c[0].protocol == Protocol::ip4 &&
        std::all_of(c[0].value.begin(), c[0].value.end(), [](auto b) { return b == 0; });
    if (!wildcard) return addr;
    return rewrite_to_source(addr, iface).value_or(addr);
}

std::optional<std::uint16_t> tcp_port(const Multiaddr& addr) {
    for (const auto& c : addr.components())
        if (c.protocol == Protocol::tcp)
            return static_cast<std::uint16_t>((c.value[0] << 8) | c.value[1]);
    return std::nullopt;
}

std::vector<std::uint8_t> encode_or_empty(const Message& m) {
    auto bytes = encode_message(m);
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

}  // namespace

std::vector<std::uint8_t> build_query() {
    Message m;
    m.questions.push_back(Question{service_name(), rr_type::PTR, kClassIn});
    return encode_or_empty(m);
}

std::vector<std::vector<std::uint8_t>> build_responses(const ResponseInput& in) {
    auto instance = service_name().prepend(in.peer_name);
    auto host = local_domain().prepend(in.peer_name);
    if (!instance || !host || in.peer == nullptr) return {};

    const std::string suffix = "/p2p/" + in.peer->to_base58();
    std::vector<std::string> strings;
    std::uint16_t port = kFallbackSrvPort;
    bool have_port = false;
    for (const Multiaddr& listen : in.addresses) {
        const Multiaddr addr = for_interface(listen.without_p2p(), in.interface_address);
        std::string text = std::string(kDnsaddrPrefix) + addr.to_string() + suffix;
        if (text.size() > 255) continue;
        if (std::find(strings.begin(), strings.end(), text) != strings.end()) continue;
        if (!have_port) {
            if (auto p = tcp_port(addr)) port = *p, have_port = true;
        }
        strings.push_back(std::move(text));
    }

    Message base;
    base.flags = kFlagResponse | kFlagAuthoritative;
    base.answers.push_back(
        Record{service_name(), rr_type::PTR, kClassIn, in.ttl, PtrData{*instance}});
    base.additionals.push_back(Record{*instance, rr_type::TXT, kClassUnique, in.ttl, TxtData{}});
    base.additionals.push_back(
        Record{*instance, rr_type::SRV, kClassUnique, in.ttl, SrvData{0, 0, port, *host}});
    base.additionals.push_back(
        Record{*host, rr_type::A, kClassUnique, in.ttl, AData{in.interface_address.to_bytes()}});

    // Each string adds its length byte and bytes to the TXT data and nothing else, so
    // the packets are filled greedily against the size of the empty one.
    const std::size_t base_size = encode_or_empty(base).size();
    std::vector<std::vector<std::uint8_t>> packets;
    auto emit = [&](std::vector<std::string> chunk) {
        Message m = base;
        if (chunk.empty()) {
            m.additionals.erase(m.additionals.begin());  // no empty TXT
        } else {
            std::get<TxtData>(m.additionals[0].data).strings = std::move(chunk);
        }
        if (auto bytes = encode_message(m)) packets.push_back(std::move(*bytes));
    };
    std::vector<std::string> chunk;
    std::size_t size = base_size;
    for (std::string& s : strings) {
        if (!chunk.empty() && size + 1 + s.size() > kMaxPacketSize) {
            emit(std::move(chunk));
            chunk.clear();
            size = base_size;
        }
        size += 1 + s.size();
        chunk.push_back(std::move(s));
    }
    emit(std::move(chunk));
    return packets;
}

std::vector<std::uint8_t> build_meta_response(std::uint32_t ttl) {
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.answers.push_back(Record{meta_name(), rr_type::PTR, kClassIn, ttl, PtrData{service_name()}});
    return encode_or_empty(m);
}

Classification classify(const Message& message) {
    Classification c;
    if (!message.is_response() && !message.questions.empty()) {
        for (const Question& q : message.questions) {
            c.asks_for_peers |= asks_for(q, service_name());
            c.asks_for_services |= asks_for(q, meta_name());
        }
        return c;
    }
    c.is_response = !message.answers.empty();
    return c;
}

namespace {

// One owner's TXT strings read as (peer, address) pairs; filled on first use.
struct TxtGroup {
    const Name* owner = nullptr;
    std::vector<const TxtData*> records;
    bool parsed = false;
    std::optional<crypto::PeerId> peer;  // the first good string's
    std::vector<Multiaddr> addresses;    // that peer's, without /p2p/, deduplicated
};

void parse_group(TxtGroup& group, ReadWork& work) {
    group.parsed = true;
    for (const TxtData* txt : group.records) {
        for (std::string_view s : txt->strings) {
            if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
            if (!s.starts_with(kDnsaddrPrefix)) continue;
            if (group.addresses.size() >= kMaxAddressesPerAnnouncement)
                return;  // nothing more to take
            ++work.strings_parsed;
            auto addr = Multiaddr::parse(s.substr(kDnsaddrPrefix.size()));
            if (!addr || addr->components().back().protocol != Protocol::p2p) continue;
            auto id = addr->peer_id();
            if (!id) continue;
            if (!group.peer) group.peer = *id;
            if (*id != *group.peer || group.addresses.size() >= kMaxAddressesPerAnnouncement)
                continue;
            Multiaddr bare = addr->without_p2p();
            if (bare.empty()) continue;
            if (std::find(group.addresses.begin(), group.addresses.end(), bare) ==
                group.addresses.end())
                group.addresses.push_back(std::move(bare));
        }
    }
}

}  // namespace

std::vector<Announcement> read_announcements(const Message& message, const crypto::PeerId& local,
                                             ReadWork* work_out) {
    ReadWork work;
    std::vector<Announcement> out;

    // The PTR answers we will read, and the owners they point at.
    std::vector<const Record*> ptrs;
    for (const Record& r : message.answers) {
        if (r.type != rr_type::PTR) continue;
        if (ptrs.size() >= kMaxAnnouncementsPerPacket) break;
        ptrs.push_back(&r);
    }
    work.ptrs_read = ptrs.size();

    // TXT records grouped by owner, only for owners some PTR names: at most
    // kMaxAnnouncementsPerPacket groups, so each record costs a few name comparisons.
    std::vector<TxtGroup> groups;
    for (const Record* ptr : ptrs) {
        const auto* target = std::get_if<PtrData>(&ptr->data);
        if (target == nullptr || !ptr->name.equals(service_name())) continue;
        if (std::none_of(groups.begin(), groups.end(),
                         [&](const TxtGroup& g) { return g.owner->equals(target->target); }))
            groups.push_back(TxtGroup{&target->target, {}, false, {}, {}});
    }
    for (const auto* section : {&message.answers, &message.additionals}) {
        for (const Record& r : *section) {
            const auto* txt = std::get_if<TxtData>(&r.data);
            if (r.type != rr_type::TXT || txt == nullptr) continue;
            for (TxtGroup& g : groups) {
                if (g.owner->equals(r.name)) {
                    g.records.push_back(txt);
                    break;
                }
            }
        }
    }

    for (const Record* ptr : ptrs) {
        const auto* target = std::get_if<PtrData>(&ptr->data);
        if (target == nullptr || !ptr->name.equals(service_name())) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const TxtGroup& g) {
            return g.owner->equals(target->target);
        });
        if (!group->parsed) parse_group(*group, work);
        if (!group->peer || *group->peer == local || group->addresses.empty()) continue;
        out.push_back(Announcement{*group->peer, group->addresses, ptr->ttl});
    }
    if (work_out != nullptr) *work_out = work;
    return out;
}

std::optional<Multiaddr> rewrite_to_source(const Multiaddr& advertised,
                                           boost::asio::ip::address_v4 source) {
    const auto& c = advertised.components();
    if (c.empty()) return std::nullopt;
    switch (c[0].protocol) {
        case Protocol::ip4:
        case Protocol::ip6:
        case Protocol::dns:
        case Protocol::dns4:
        case Protocol::dns6:
            break;
        default:
            return advertised;
    }
    // The leading component's value never holds a '/', so the rest of the text starts
    // at the third slash.
    const std::string text = advertised.to_string();
    const auto second = text.find('/', 1);
    const auto third = second == std::string::npos ? std::string::npos : text.find('/', second + 1);
    const std::string rest = third == std::string::npos ? std::string{} : text.substr(third);
    auto out = Multiaddr::parse("/ip4/" + source.to_string() + rest);
    if (!out) return std::nullopt;
    return std::move(*out);
}

}  // namespace networking::discovery::mdns
