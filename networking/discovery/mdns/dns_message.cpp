#include "networking/discovery/mdns/dns_message.h"

#include <algorithm>
#include <limits>

namespace networking::discovery::mdns {
namespace {

// Big-endian reads over a bounds-checked cursor.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}
    std::size_t offset() const { return pos_; }
    std::size_t& offset_ref() { return pos_; }
    bool has(std::size_t n) const { return n <= packet_.size() - pos_; }
    std::uint16_t u16() {
        const std::uint16_t v =
            static_cast<std::uint16_t>((packet_[pos_] << 8) | packet_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        const std::uint32_t v = (std::uint32_t{u16()} << 16);
        return v | u16();
    }
    std::span<const std::uint8_t> packet() const { return packet_; }

  private:
    std::span<const std::uint8_t> packet_;
    std::size_t pos_ = 0;
};

Result<RData> parse_rdata(std::uint16_t type, std::span<const std::uint8_t> packet,
                          std::size_t start, std::size_t end, std::size_t& txt_budget) {
    const std::size_t length = end - start;
    // Names inside record data may point anywhere earlier in the packet, but their
    // own bytes must stay inside the data.
    auto name_in_data = [&](std::size_t& at) -> Result<Name> {
        auto name = read_name(packet.first(end), at);
        if (!name) return std::unexpected(name.error());
        return name;
    };
    switch (type) {
        case rr_type::A: {
            if (length != 4) return fail("dns: A record data is not 4 bytes");
            AData a;
            std::copy_n(packet.begin() + start, 4, a.address.begin());
            return a;
        }
        case rr_type::AAAA: {
            if (length != 16) return fail("dns: AAAA record data is not 16 bytes");
            AaaaData a;
            std::copy_n(packet.begin() + start, 16, a.address.begin());
            return a;
        }
        case rr_type::PTR: {
            std::size_t at = start;
            auto target = name_in_data(at);
            if (!target) return std::unexpected(target.error());
            if (at != end) return fail("dns: PTR record data has trailing bytes");
            return PtrData{std::move(*target)};
        }
        case rr_type::SRV: {
            if (length < 7) return fail("dns: SRV record data too short");
            const auto* p = packet.data() + start;
            SrvData srv;
            srv.priority = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
            srv.weight = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
            srv.port = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
            std::size_t at = start + 6;
            auto target = name_in_data(at);
            if (!target) return std::unexpected(target.error());
            if (at != end) return fail("dns: SRV record data has trailing bytes");
            srv.target = std::move(*target);
            return srv;
        }
        case rr_type::TXT: {
            TxtData txt;
            std::size_t at = start;
            while (at < end) {
                const std::size_t len = packet[at];
                if (at + 1 + len > end) return fail("dns: TXT string overruns its record");
                if (txt_budget == 0) return fail("dns: too many TXT strings");
                --txt_budget;
                txt.strings.emplace_back(reinterpret_cast<const char*>(packet.data() + at + 1),
                                         len);
                at += 1 + len;
            }
            return txt;
        }
        default:
            return RawData{std::vector<std::uint8_t>(packet.begin() + start, packet.begin() + end)};
    }
}

Result<Record> parse_record(Reader& in, std::size_t& txt_budget) {
    auto name = read_name(in.packet(), in.offset_ref());
    if (!name) return std::unexpected(name.error());
    if (!in.has(10)) return fail("dns: truncated record header");
    Record record;
    record.name = std::move(*name);
    record.type = in.u16();
    record.klass = in.u16();
    record.ttl = in.u32();
    const std::size_t length = in.u16();
    if (!in.has(length)) return fail("dns: truncated record data");
    const std::size_t start = in.offset();
    auto data = parse_rdata(record.type, in.packet(), start, start + length, txt_budget);
    if (!data) return std::unexpected(data.error());
    record.data = std::move(*data);
    in.offset_ref() = start + length;
    return record;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

template <typename T>
bool holds(const RData& d) {
    return std::holds_alternative<T>(d);
}

// The decoded types must carry the matching data, or the bytes would not parse back.
bool data_fits_type(const Record& r) {
    switch (r.type) {
        case rr_type::A:
            return holds<AData>(r.data);
        case rr_type::AAAA:
            return holds<AaaaData>(r.data);
        case rr_type::PTR:
            return holds<PtrData>(r.data);
        case rr_type::TXT:
            return holds<TxtData>(r.data);
        case rr_type::SRV:
            return holds<SrvData>(r.data);
        default:
            return holds<RawData>(r.data);
    }
}

Result<void> encode_record(std::vector<std::uint8_t>& out, NameWriter& names, const Record& r) {
    if (!data_fits_type(r)) return fail("dns: record data does not match its type");
    names.write(out, r.name);
    put16(out, r.type);
    put16(out, r.klass);
    put32(out, r.ttl);
    const std::size_t length_at = out.size();
    put16(out, 0);
    const std::size_t start = out.size();
    if (const auto* a = std::get_if<AData>(&r.data)) {
        out.insert(out.end(), a->address.begin(), a->address.end());
    } else if (const auto* a6 = std::get_if<AaaaData>(&r.data)) {
        out.insert(out.end(), a6->address.begin(), a6->address.end());
    } else if (const auto* ptr = std::get_if<PtrData>(&r.data)) {
        names.write(out, ptr->target);
    } else if (const auto* txt = std::get_if<TxtData>(&r.data)) {
        for (const std::string& s : txt->strings) {
            if (s.size() > 255) return fail("dns: TXT string longer than 255 bytes");
            out.push_back(static_cast<std::uint8_t>(s.size()));
            out.insert(out.end(), s.begin(), s.end());
        }
    } else if (const auto* srv = std::get_if<SrvData>(&r.data)) {
        put16(out, srv->priority);
        put16(out, srv->weight);
        put16(out, srv->port);
        names.write(out, srv->target, /*compress=*/false);
    } else if (const auto* raw = std::get_if<RawData>(&r.data)) {
        out.insert(out.end(), raw->bytes.begin(), raw->bytes.end());
    }
    const std::size_t length = out.size() - start;
    if (length > std::numeric_limits<std::uint16_t>::max())
        return fail("dns: record data too long");
    out[length_at] = static_cast<std::uint8_t>(length >> 8);
    out[length_at + 1] = static_cast<std::uint8_t>(length & 0xFF);
    return {};
}

}  // namespace

Result<Message> parse_message(std::span<const std::uint8_t> packet) {
    if (packet.size() > kMaxDatagramSize) return fail("dns: datagram too large");
    Reader in(packet);
    if (!in.has(kHeaderSize)) return fail("dns: truncated header");
    Message message;
    message.id = in.u16();
    message.flags = in.u16();
    const std::size_t counts[4] = {in.u16(), in.u16(), in.u16(), in.u16()};
    if (counts[0] + counts[1] + counts[2] + counts[3] > kMaxRecords)
        return fail("dns: too many records");
    // Each question needs at least 5 bytes and each record 11, so a count the packet
    // cannot hold is refused before anything is reserved.
    if (counts[0] * 5 + (counts[1] + counts[2] + counts[3]) * 11 > packet.size() - kHeaderSize)
        return fail("dns: counts exceed the packet");

    message.questions.reserve(counts[0]);
    for (std::size_t i = 0; i < counts[0]; ++i) {
        auto name = read_name(packet, in.offset_ref());
        if (!name) return std::unexpected(name.error());
        if (!in.has(4)) return fail("dns: truncated question");
        Question q;
        q.name = std::move(*name);
        q.type = in.u16();
        q.klass = in.u16();
        message.questions.push_back(std::move(q));
    }
    std::size_t txt_budget = kMaxTxtStrings;
    std::vector<Record>* sections[3] = {&message.answers, &message.authorities,
                                        &message.additionals};
    for (int s = 0; s < 3; ++s) {
        sections[s]->reserve(counts[s + 1]);
        for (std::size_t i = 0; i < counts[s + 1]; ++i) {
            auto record = parse_record(in, txt_budget);
            if (!record) return std::unexpected(record.error());
            sections[s]->push_back(std::move(*record));
        }
    }
    // Trailing bytes are tolerated, as most resolvers do.
    return message;
}

Result<std::vector<std::uint8_t>> encode_message(const Message& message) {
    const std::size_t total = message.questions.size() + message.answers.size() +
                              message.authorities.size() + message.additionals.size();
    if (total > std::numeric_limits<std::uint16_t>::max()) return fail("dns: too many records");
    std::vector<std::uint8_t> out;
    out.reserve(512);
    put16(out, message.id);
    put16(out, message.flags);
    put16(out, static_cast<std::uint16_t>(message.questions.size()));
    put16(out, static_cast<std::uint16_t>(message.answers.size()));
    put16(out, static_cast<std::uint16_t>(message.authorities.size()));
    put16(out, static_cast<std::uint16_t>(message.additionals.size()));
    NameWriter names;
    for (const Question& q : message.questions) {
        names.write(out, q.name);
        put16(out, q.type);
        put16(out, q.klass);
    }
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals})
        for (const Record& r : *section)
            if (auto ok = encode_record(out, names, r); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace networking::discovery::mdns
