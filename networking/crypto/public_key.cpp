#include "networking/crypto/public_key.h"

#include <algorithm>
#include <optional>

namespace networking::crypto {
namespace {

// Minimal protobuf reader over untrusted bytes: tags and lengths are varints of at
// most 10 bytes; every length is checked against what is left.
struct Reader {
    std::span<const std::uint8_t> in;
    std::size_t pos = 0;

    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos >= in.size()) return std::nullopt;
            std::uint8_t b = in[pos++];
            value |= std::uint64_t(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return value;
        }
        return std::nullopt;
    }
};

}  // namespace

std::vector<std::uint8_t> encode_public_key(const Ed25519PublicKey& key) {
    std::vector<std::uint8_t> out(4 + key.size());
    out[0] = 0x08;  // field 1 (Type), varint
    out[1] = static_cast<std::uint8_t>(KeyType::ed25519);
    out[2] = 0x12;  // field 2 (Data), length-delimited
    out[3] = static_cast<std::uint8_t>(key.size());
    std::copy(key.begin(), key.end(), out.begin() + 4);
    return out;
}

Result<Ed25519PublicKey> decode_public_key(std::span<const std::uint8_t> encoded) {
    Reader r{encoded};
    std::optional<std::uint64_t> type;
    std::optional<std::span<const std::uint8_t>> data;
    while (r.pos < encoded.size()) {
        auto tag = r.varint();
        if (!tag) return fail("public key: truncated field tag");
        const std::uint64_t field = *tag >> 3, wire = *tag & 7;
        if (field == 1 && wire == 0) {
            type = r.varint();
            if (!type) return fail("public key: truncated key type");
        } else if (field == 2 && wire == 2) {
            auto len = r.varint();
            if (!len || *len > encoded.size() - r.pos)
                return fail("public key: truncated key data");
            data = encoded.subspan(r.pos, *len);
            r.pos += *len;
        } else {
            return fail("public key: unexpected field");
        }
    }
    if (!type || !data) return fail("public key: missing field");
    if (*type != static_cast<std::uint64_t>(KeyType::ed25519))
        return fail("public key: unsupported key type " + std::to_string(*type));
    if (data->size() != 32) return fail("public key: Ed25519 key must be 32 bytes");
    Ed25519PublicKey key{};
    std::copy(data->begin(), data->end(), key.begin());
    return key;
}

}  // namespace networking::crypto
