#include "networking/multiaddr/multiaddr.h"

#include "networking/multiaddr/varint.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace networking::multiaddr {
namespace {

namespace ip = boost::asio::ip;

// Text or bytes that are no multiaddr.
std::unexpected<Error> invalid(std::string message) {
    return fail(ErrorKind::invalid_input, std::move(message));
}

std::optional<Protocol> protocol_from_code(std::uint64_t code) {
    switch (code) {
        case 4:
            return Protocol::ip4;
        case 6:
            return Protocol::tcp;
        case 41:
            return Protocol::ip6;
        case 53:
            return Protocol::dns;
        case 54:
            return Protocol::dns4;
        case 55:
            return Protocol::dns6;
        case 421:
            return Protocol::p2p;
        default:
            return std::nullopt;
    }
}

std::optional<Protocol> protocol_from_name(std::string_view name) {
    if (name == "ip4") return Protocol::ip4;
    if (name == "tcp") return Protocol::tcp;
    if (name == "ip6") return Protocol::ip6;
    if (name == "dns") return Protocol::dns;
    if (name == "dns4") return Protocol::dns4;
    if (name == "dns6") return Protocol::dns6;
    if (name == "p2p") return Protocol::p2p;
    return std::nullopt;
}

Result<void> check_dns_name(std::span<const std::uint8_t> name) {
    if (name.empty()) return invalid("multiaddr: empty dns name");
    if (name.size() > kMaxDnsName) return invalid("multiaddr: dns name too long");
    for (std::uint8_t c : name) {
        // '/' would make the text form ambiguous; names on the wire are ASCII (IDNA
        // turns others into punycode), and control bytes have no place in one.
        if (c == '/' || c < 0x21 || c >= 0x7f)
            return invalid("multiaddr: invalid character in dns name");
    }
    return {};
}

Result<std::vector<std::uint8_t>> value_from_text(Protocol p, std::string_view text) {
    boost::system::error_code ec;
    switch (p) {
        case Protocol::ip4: {
            auto a = ip::make_address_v4(std::string(text), ec);
            if (ec) return invalid(fmt::format("multiaddr: invalid ip4 address '{}'", text));
            auto b = a.to_bytes();
            return std::vector<std::uint8_t>(b.begin(), b.end());
        }
        case Protocol::ip6: {
            if (text.find('%') != std::string_view::npos)
                return fail(ErrorKind::unsupported, "multiaddr: ip6 scope ids are not supported");
            auto a = ip::make_address_v6(std::string(text), ec);
            if (ec) return invalid(fmt::format("multiaddr: invalid ip6 address '{}'", text));
            auto b = a.to_bytes();
            return std::vector<std::uint8_t>(b.begin(), b.end());
        }
        case Protocol::tcp: {
            std::uint16_t port = 0;
            auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (text.empty() || err != std::errc() || end != text.data() + text.size())
                return invalid(fmt::format("multiaddr: invalid tcp port '{}'", text));
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(port >> 8),
                                             static_cast<std::uint8_t>(port & 0xff)};
        }
        case Protocol::p2p: {
            auto id = crypto::PeerId::from_base58(text);
            if (!id) return invalid("multiaddr: invalid /p2p/ value: " + id.error().message);
            return id->bytes();
        }
        case Protocol::dns:
        case Protocol::dns4:
        case Protocol::dns6: {
            std::vector<std::uint8_t> v(text.begin(), text.end());
            if (auto ok = check_dns_name(v); !ok) return std::unexpected(ok.error());
            return v;
        }
    }
    return fail(ErrorKind::unsupported, "multiaddr: unknown protocol");
}

// Checks a binary value read off the wire; returns the same checks the text form gets.
Result<void> check_value(Protocol p, std::span<const std::uint8_t> v) {
    switch (p) {
        case Protocol::ip4:
            return v.size() == 4 ? Result<void>{} : invalid("multiaddr: bad ip4 length");
        case Protocol::ip6:
            return v.size() == 16 ? Result<void>{} : invalid("multiaddr: bad ip6 length");
        case Protocol::tcp:
            return v.size() == 2 ? Result<void>{} : invalid("multiaddr: bad tcp length");
        case Protocol::p2p: {
            auto id = crypto::PeerId::from_bytes(v);
            if (!id) return invalid("multiaddr: invalid /p2p/ value: " + id.error().message);
            return {};
        }
        case Protocol::dns:
        case Protocol::dns4:
        case Protocol::dns6:
            return check_dns_name(v);
    }
    return fail(ErrorKind::unsupported, "multiaddr: unknown protocol");
}

// Fixed value sizes; 0 means a varint length prefix precedes the value.
std::size_t fixed_size(Protocol p) {
    switch (p) {
        case Protocol::ip4:
            return 4;
        case Protocol::ip6:
            return 16;
        case Protocol::tcp:
            return 2;
        default:
            return 0;
    }
}

std::string value_to_text(const Component& c) {
    const auto& v = c.value;
    switch (c.protocol) {
        case Protocol::ip4: {
            ip::address_v4::bytes_type b;
            std::copy(v.begin(), v.end(), b.begin());
            return ip::address_v4(b).to_string();
        }
        case Protocol::ip6: {
            ip::address_v6::bytes_type b;
            std::copy(v.begin(), v.end(), b.begin());
            return ip::address_v6(b).to_string();
        }
        case Protocol::tcp:
            return std::to_string((v[0] << 8) | v[1]);
        case Protocol::p2p:
            return crypto::PeerId::from_bytes(v)->to_base58();
        default:
            return std::string(v.begin(), v.end());
    }
}

}  // namespace

std::string_view protocol_name(Protocol p) {
    switch (p) {
        case Protocol::ip4:
            return "ip4";
        case Protocol::tcp:
            return "tcp";
        case Protocol::ip6:
            return "ip6";
        case Protocol::dns:
            return "dns";
        case Protocol::dns4:
            return "dns4";
        case Protocol::dns6:
            return "dns6";
        case Protocol::p2p:
            return "p2p";
    }
    return "?";
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
    if (text.size() > kMaxMultiaddrText) return invalid("multiaddr: text too long");
    if (text.empty() || text.front() != '/') return invalid("multiaddr: must start with '/'");
    Multiaddr out;
    std::size_t pos = 1;
    auto next_part = [&]() -> std::optional<std::string_view> {
        if (pos > text.size()) return std::nullopt;
        std::size_t end = text.find('/', pos);
        if (end == std::string_view::npos) end = text.size();
        auto part = text.substr(pos, end - pos);
        pos = end + 1;
        return part;
    };
    while (pos <= text.size()) {
        auto name = next_part();
        if (!name || name->empty()) return invalid("multiaddr: empty protocol name");
        auto proto = protocol_from_name(*name);
        if (!proto)
            return fail(ErrorKind::unsupported,
                        fmt::format("multiaddr: unknown protocol '{}'", *name));
        auto value_text = next_part();
        if (!value_text || value_text->empty())
            return invalid(fmt::format("multiaddr: missing value for /{}", *name));
        auto value = value_from_text(*proto, *value_text);
        if (!value) return std::unexpected(value.error());
        if (out.components_.size() >= kMaxComponents)
            return invalid("multiaddr: too many components");
        out.components_.push_back({*proto, std::move(*value)});
    }
    // Whatever parses as text must also fit the binary form's bound, or it could not be
    // sent to a peer (nor read back).
    if (out.to_bytes().size() > kMaxMultiaddrBytes) return invalid("multiaddr: too long");
    return out;
}

Result<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxMultiaddrBytes) return invalid("multiaddr: too long");
    if (bytes.empty()) return invalid("multiaddr: empty");
    Multiaddr out;
    while (!bytes.empty()) {
        auto code = decode_varint(bytes);
        if (code.status != VarintStatus::ok) return invalid("multiaddr: bad protocol code varint");
        bytes = bytes.subspan(code.decoded.length);
        auto proto = protocol_from_code(code.decoded.value);
        if (!proto)
            return fail(ErrorKind::unsupported,
                        fmt::format("multiaddr: unknown protocol code {}", code.decoded.value));
        std::size_t size = fixed_size(*proto);
        if (size == 0) {
            auto len = decode_varint(bytes);
            if (len.status != VarintStatus::ok)
                return invalid("multiaddr: bad value length varint");
            bytes = bytes.subspan(len.decoded.length);
            if (len.decoded.value > bytes.size()) return invalid("multiaddr: value truncated");
            size = static_cast<std::size_t>(len.decoded.value);
        }
        if (size > bytes.size()) return invalid("multiaddr: value truncated");
        auto value = bytes.first(size);
        if (auto ok = check_value(*proto, value); !ok) return std::unexpected(ok.error());
        if (out.components_.size() >= kMaxComponents)
            return invalid("multiaddr: too many components");
        out.components_.push_back({*proto, std::vector<std::uint8_t>(value.begin(), value.end())});
        bytes = bytes.subspan(size);
    }
    return out;
}

std::string Multiaddr::to_string() const {
    std::string out;
    for (const auto& c : components_) {
        out += '/';
        out += protocol_name(c.protocol);
        out += '/';
        out += value_to_text(c);
    }
    return out;
}

std::vector<std::uint8_t> Multiaddr::to_bytes() const {
    std::vector<std::uint8_t> out;
    for (const auto& c : components_) {
        append_varint(out, static_cast<std::uint64_t>(c.protocol));
        if (fixed_size(c.protocol) == 0) append_varint(out, c.value.size());
        out.insert(out.end(), c.value.begin(), c.value.end());
    }
    return out;
}

Multiaddr& Multiaddr::push_ip4(std::span<const std::uint8_t, 4> addr) {
    components_.push_back({Protocol::ip4, {addr.begin(), addr.end()}});
    return *this;
}
Multiaddr& Multiaddr::push_ip6(std::span<const std::uint8_t, 16> addr) {
    components_.push_back({Protocol::ip6, {addr.begin(), addr.end()}});
    return *this;
}
Multiaddr& Multiaddr::push_tcp(std::uint16_t port) {
    components_.push_back(
        {Protocol::tcp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}});
    return *this;
}
Multiaddr& Multiaddr::push_p2p(const crypto::PeerId& peer) {
    components_.push_back({Protocol::p2p, peer.bytes()});
    return *this;
}

std::optional<crypto::PeerId> Multiaddr::peer_id() const {
    if (components_.empty() || components_.back().protocol != Protocol::p2p) return std::nullopt;
    auto id = crypto::PeerId::from_bytes(components_.back().value);
    if (!id) return std::nullopt;
    return *id;
}

Multiaddr Multiaddr::without_p2p() const {
    Multiaddr out = *this;
    if (!out.components_.empty() && out.components_.back().protocol == Protocol::p2p)
        out.components_.pop_back();
    return out;
}

}  // namespace networking::multiaddr
