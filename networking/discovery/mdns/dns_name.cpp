#include "networking/discovery/mdns/dns_name.h"

#include <algorithm>

namespace networking::discovery::mdns {
namespace {

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return fold(x) == fold(y); });
}

// Offsets a pointer can express: 14 bits.
constexpr std::size_t kMaxPointerOffset = 0x3FFF;

}  // namespace

Result<Name> Name::from_text(std::string_view dotted) {
    if (dotted.ends_with('.')) dotted.remove_suffix(1);
    std::string wire;
    while (!dotted.empty()) {
        const auto dot = dotted.find('.');
        const std::string_view label = dotted.substr(0, dot);
        if (label.empty()) return fail("dns name: empty label");
        if (label.size() > kMaxLabelLength) return fail("dns name: label longer than 63 bytes");
        wire.push_back(static_cast<char>(label.size()));
        wire.append(label);
        if (wire.size() + 1 > kMaxNameLength) return fail("dns name: longer than 255 bytes");
        dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    wire.push_back('\0');
    return Name(std::move(wire));
}

Result<Name> Name::from_wire(std::string_view wire) {
    if (wire.empty() || wire.size() > kMaxNameLength) return fail("dns name: bad length");
    std::size_t pos = 0;
    while (true) {
        const auto len = static_cast<std::uint8_t>(wire[pos]);
        if (len == 0) break;
        if (len > kMaxLabelLength) return fail("dns name: label longer than 63 bytes");
        pos += 1 + len;
        if (pos >= wire.size()) return fail("dns name: truncated");
    }
    if (pos + 1 != wire.size()) return fail("dns name: bytes after the root");
    return Name(std::string(wire));
}

std::vector<std::string_view> Name::labels() const {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < wire_.size() && wire_[pos] != '\0') {
        const auto len = static_cast<std::uint8_t>(wire_[pos]);
        out.push_back(std::string_view(wire_).substr(pos + 1, len));
        pos += 1 + len;
    }
    return out;
}

std::string Name::to_text() const {
    std::string out;
    for (std::string_view label : labels()) {
        if (!out.empty()) out.push_back('.');
        out.append(label);
    }
    return out.empty() ? "." : out;
}

Result<Name> Name::prepend(std::string_view label) const {
    if (label.empty() || label.size() > kMaxLabelLength) return fail("dns name: bad label length");
    if (wire_.size() + 1 + label.size() > kMaxNameLength)
        return fail("dns name: longer than 255 bytes");
    std::string wire;
    wire.reserve(wire_.size() + 1 + label.size());
    wire.push_back(static_cast<char>(label.size()));
    wire.append(label);
    wire.append(wire_);
    return Name(std::move(wire));
}

bool Name::equals(const Name& other) const {
    return equal_folded(wire_, other.wire_);
}

bool Name::ends_with(const Name& suffix) const {
    // Walk label boundaries so that "xlocal" never matches "local".
    std::size_t pos = 0;
    while (true) {
        if (wire_.size() - pos == suffix.wire_.size())
            return equal_folded(std::string_view(wire_).substr(pos), suffix.wire_);
        if (wire_.size() - pos < suffix.wire_.size() || wire_[pos] == '\0') return false;
        pos += 1 + static_cast<std::uint8_t>(wire_[pos]);
    }
}

Result<Name> read_name(std::span<const std::uint8_t> packet, std::size_t& offset) {
    std::string wire;
    std::size_t pos = offset;
    // Start of the run of labels being read: a pointer must land before it, so each
    // jump goes strictly backwards and no chain can loop.
    std::size_t run_start = offset;
    bool jumped = false;
    std::size_t jumps = 0;
    while (true) {
        if (pos >= packet.size()) return fail("dns name: truncated");
        const std::uint8_t len = packet[pos];
        if (len == 0) {
            wire.push_back('\0');
            if (!jumped) offset = pos + 1;
            break;
        }
        const std::uint8_t kind = len & 0xC0;
        if (kind == 0xC0) {
            if (pos + 1 >= packet.size()) return fail("dns name: truncated pointer");
            const std::size_t target =
                (static_cast<std::size_t>(len & 0x3F) << 8) | packet[pos + 1];
            if (target < kHeaderSize || target >= run_start)
                return fail("dns name: compression pointer out of range");
            if (++jumps > kMaxCompressionJumps)
                return fail("dns name: too many compression pointers");
            if (!jumped) offset = pos + 2;
            jumped = true;
            pos = run_start = target;
            continue;
        }
        if (kind != 0) return fail("dns name: unsupported label type");
        if (pos + 1 + len > packet.size()) return fail("dns name: truncated label");
        if (wire.size() + 1 + len + 1 > kMaxNameLength)
            return fail("dns name: longer than 255 bytes");
        wire.append(reinterpret_cast<const char*>(packet.data() + pos), 1 + len);
        pos += 1 + len;
    }
    return Name::from_wire(wire);
}

void NameWriter::write(std::vector<std::uint8_t>& out, const Name& name, bool compress) {
    const std::string& wire = name.wire();
    std::size_t pos = 0;
    while (wire[pos] != '\0') {
        const std::string_view suffix = std::string_view(wire).substr(pos);
        if (compress) {
            const auto hit = std::find_if(written_.begin(), written_.end(), [&](const auto& w) {
                return equal_folded(w.first, suffix);
            });
            if (hit != written_.end()) {
                out.push_back(static_cast<std::uint8_t>(0xC0 | (hit->second >> 8)));
                out.push_back(static_cast<std::uint8_t>(hit->second & 0xFF));
                return;
            }
        }
        if (out.size() <= kMaxPointerOffset) written_.emplace_back(std::string(suffix), out.size());
        const auto len = static_cast<std::uint8_t>(wire[pos]);
        out.insert(out.end(), wire.begin() + pos, wire.begin() + pos + 1 + len);
        pos += 1 + len;
    }
    out.push_back(0);
}

}  // namespace networking::discovery::mdns
