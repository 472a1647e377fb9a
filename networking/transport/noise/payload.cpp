#include "networking/transport/noise/payload.h"

#include "networking/crypto/public_key.h"

#include <cstring>
#include <optional>

namespace networking::transport::noise {
namespace {

constexpr std::uint32_t kFieldIdentityKey = 1;
constexpr std::uint32_t kFieldIdentitySig = 2;

constexpr std::uint8_t kWireVarint = 0, kWire64 = 1, kWireBytes = 2, kWire32 = 5;

struct Reader {
    std::span<const std::uint8_t> in;
    std::size_t pos = 0;

    // At most 10 bytes; anything longer is malformed.
    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (pos >= in.size()) return std::nullopt;
            const std::uint8_t b = in[pos++];
            value |= std::uint64_t(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return value;
        }
        return std::nullopt;
    }

    std::optional<std::span<const std::uint8_t>> bytes() {
        auto len = varint();
        if (!len || *len > in.size() - pos) return std::nullopt;
        auto out = in.subspan(pos, static_cast<std::size_t>(*len));
        pos += static_cast<std::size_t>(*len);
        return out;
    }

    bool skip(std::uint64_t wire) {
        switch (wire) {
            case kWireVarint:
                return varint().has_value();
            case kWire64:
                if (in.size() - pos < 8) return false;
                pos += 8;
                return true;
            case kWireBytes:
                return bytes().has_value();
            case kWire32:
                if (in.size() - pos < 4) return false;
                pos += 4;
                return true;
            default:
                return false;  // groups and reserved wire types are not valid here
        }
    }
};

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_bytes(std::vector<std::uint8_t>& out, std::uint32_t field,
               std::span<const std::uint8_t> data) {
    put_varint(out, (field << 3) | kWireBytes);
    put_varint(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
}

std::vector<std::uint8_t> signed_message(const X25519PublicKey& static_key) {
    std::vector<std::uint8_t> msg(kStaticKeySignaturePrefix.size() + static_key.size());
    std::memcpy(msg.data(), kStaticKeySignaturePrefix.data(), kStaticKeySignaturePrefix.size());
    std::memcpy(msg.data() + kStaticKeySignaturePrefix.size(), static_key.data(),
                static_key.size());
    return msg;
}

}  // namespace

Result<HandshakePayload> decode_payload(std::span<const std::uint8_t> bytes) {
    Reader r{bytes};
    HandshakePayload out;
    while (r.pos < bytes.size()) {
        auto tag = r.varint();
        if (!tag) return fail(ErrorKind::protocol, "noise payload: truncated field tag");
        const std::uint64_t field = *tag >> 3, wire = *tag & 7;
        if ((field == kFieldIdentityKey || field == kFieldIdentitySig) && wire == kWireBytes) {
            auto value = r.bytes();
            if (!value) return fail(ErrorKind::protocol, "noise payload: truncated field");
            auto& dest = field == kFieldIdentityKey ? out.identity_key : out.identity_sig;
            dest.assign(value->begin(), value->end());
        } else if (field == 0 || !r.skip(wire)) {
            return fail(ErrorKind::protocol, "noise payload: malformed field");
        }
    }
    return out;
}

std::vector<std::uint8_t> encode_payload(const HandshakePayload& payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.identity_key.size() + payload.identity_sig.size() + 6);
    put_bytes(out, kFieldIdentityKey, payload.identity_key);
    put_bytes(out, kFieldIdentitySig, payload.identity_sig);
    return out;
}

HandshakePayload make_payload(const crypto::Ed25519Keypair& identity,
                              const X25519PublicKey& static_key) {
    const auto sig = identity.sign(signed_message(static_key));
    return HandshakePayload{crypto::encode_public_key(identity.public_key()),
                            std::vector<std::uint8_t>(sig.begin(), sig.end())};
}

Result<crypto::PeerId> verify_payload(const HandshakePayload& payload,
                                      const X25519PublicKey& remote_static_key) {
    if (payload.identity_key.empty())
        return fail(ErrorKind::protocol, "noise payload: no identity key");
    auto key = crypto::decode_public_key(payload.identity_key);
    if (!key) return fail(ErrorKind::protocol, "noise payload: " + key.error().message);
    if (payload.identity_sig.size() != std::tuple_size_v<crypto::Ed25519Signature>)
        return fail(ErrorKind::protocol, "noise payload: identity signature has the wrong length");
    if (!crypto::ed25519_verify(*key, signed_message(remote_static_key), payload.identity_sig))
        return fail(ErrorKind::protocol,
                    "noise payload: identity signature does not match the static key");
    return crypto::PeerId::from_public_key(*key);
}

}  // namespace networking::transport::noise
