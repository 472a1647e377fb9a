#include "networking/gossipsub/protobuf_wire.h"

namespace networking::gossipsub::protobuf {

namespace {
// A protobuf varint never needs more than ten bytes for 64 bits.
constexpr std::size_t kMaxVarintBytes = 10;
// Field numbers are 29 bits in protobuf.
constexpr std::uint64_t kMaxFieldNumber = (1u << 29) - 1;

// Bytes that are no valid protobuf encoding (they come from peers).
std::unexpected<Error> malformed(std::string message) {
    return fail(ErrorKind::protocol, std::move(message));
}
}  // namespace

Result<std::uint64_t> Reader::read_varint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
        if (pos_ >= in_.size()) return malformed("truncated varint");
        const std::uint8_t b = in_[pos_++];
        if (i == 9 && b > 1) return malformed("varint overflows 64 bits");
        value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    return malformed("varint longer than ten bytes");
}

Result<Field> Reader::next() {
    auto key = read_varint();
    if (!key) return std::unexpected(key.error());
    Field f;
    const std::uint64_t number = *key >> 3;
    if (number == 0 || number > kMaxFieldNumber) return malformed("invalid field number");
    f.number = static_cast<std::uint32_t>(number);
    switch (*key & 7) {
        case 0: {
            f.type = WireType::varint;
            auto v = read_varint();
            if (!v) return std::unexpected(v.error());
            f.varint = *v;
            return f;
        }
        case 1:
            f.type = WireType::fixed64;
            if (in_.size() - pos_ < 8) return malformed("truncated fixed64");
            f.bytes = in_.subspan(pos_, 8);
            pos_ += 8;
            return f;
        case 2: {
            f.type = WireType::length_delimited;
            auto len = read_varint();
            if (!len) return std::unexpected(len.error());
            if (*len > in_.size() - pos_)
                return malformed("length-delimited field runs past its message");
            f.bytes = in_.subspan(pos_, static_cast<std::size_t>(*len));
            pos_ += static_cast<std::size_t>(*len);
            return f;
        }
        case 5:
            f.type = WireType::fixed32;
            if (in_.size() - pos_ < 4) return malformed("truncated fixed32");
            f.bytes = in_.subspan(pos_, 4);
            pos_ += 4;
            return f;
        default:
            return malformed("unsupported protobuf wire type");
    }
}

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t varint_size(std::uint64_t value) {
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

void append_tag(std::vector<std::uint8_t>& out, std::uint32_t field, WireType type) {
    append_varint(out, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}

void append_bytes_field(std::vector<std::uint8_t>& out, std::uint32_t field,
                        std::span<const std::uint8_t> bytes) {
    append_tag(out, field, WireType::length_delimited);
    append_varint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_string_field(std::vector<std::uint8_t>& out, std::uint32_t field,
                         std::string_view text) {
    append_bytes_field(out, field,
                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void append_varint_field(std::vector<std::uint8_t>& out, std::uint32_t field, std::uint64_t value) {
    append_tag(out, field, WireType::varint);
    append_varint(out, value);
}

}  // namespace networking::gossipsub::protobuf
