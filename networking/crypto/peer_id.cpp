#include "networking/crypto/peer_id.h"

#include "networking/crypto/base58.h"
#include "networking/crypto/public_key.h"

namespace networking::crypto {
namespace {

constexpr std::uint8_t kIdentityCode = 0x00;
constexpr std::uint8_t kSha256Code = 0x12;
// Keys whose protobuf form fits in 42 bytes are inlined rather than hashed.
constexpr std::size_t kMaxInlineKeyLength = 42;

}  // namespace

PeerId PeerId::from_public_key(const Ed25519PublicKey& key) {
    auto encoded = encode_public_key(key);
    std::vector<std::uint8_t> mh{kIdentityCode, static_cast<std::uint8_t>(encoded.size())};
    mh.insert(mh.end(), encoded.begin(), encoded.end());
    return PeerId(std::move(mh));
}

Result<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> mh) {
    // Both codes and all valid lengths fit in one varint byte each.
    if (mh.size() < 2) return fail("peer id: multihash too short");
    const std::uint8_t code = mh[0], length = mh[1];
    if (length & 0x80) return fail("peer id: multihash length too large");
    if (mh.size() != 2u + length) return fail("peer id: multihash length mismatch");
    if (code == kIdentityCode) {
        if (length > kMaxInlineKeyLength) return fail("peer id: identity multihash too long");
    } else if (code == kSha256Code) {
        if (length != 32) return fail("peer id: sha2-256 digest must be 32 bytes");
    } else {
        return fail("peer id: unsupported multihash code");
    }
    return PeerId(std::vector<std::uint8_t>(mh.begin(), mh.end()));
}

Result<PeerId> PeerId::from_base58(std::string_view text) {
    auto bytes = base58_decode(text);
    if (!bytes) return fail("peer id: " + bytes.error().message);
    return from_bytes(*bytes);
}

std::string PeerId::to_base58() const {
    return base58_encode(multihash_);
}

std::optional<Ed25519PublicKey> PeerId::ed25519_key() const {
    if (multihash_[0] != kIdentityCode) return std::nullopt;
    auto key = decode_public_key(std::span(multihash_).subspan(2));
    if (!key) return std::nullopt;
    return *key;
}

}  // namespace networking::crypto
