#pragma once
// The libp2p Noise handshake payload (protobuf NoiseHandshakePayload): the sender's
// identity key and its signature over the sender's static Noise key. Extensions are
// skipped when received and never sent.

#include "networking/crypto/ed25519.h"
#include "networking/crypto/peer_id.h"
#include "networking/util/result.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace networking::transport::noise {

using X25519PublicKey = std::array<std::uint8_t, 32>;

// What the identity key signs, followed by the 32-byte static X25519 public key.
inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

struct HandshakePayload {
    std::vector<std::uint8_t> identity_key;  // protobuf PublicKey
    std::vector<std::uint8_t> identity_sig;
};

// Parses the protobuf; unknown fields and extensions are skipped. Checks nothing
// beyond the wire format.
Result<HandshakePayload> decode_payload(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_payload(const HandshakePayload& payload);

// Our payload: the Ed25519 identity signing the static key.
HandshakePayload make_payload(const crypto::Ed25519Keypair& identity,
                              const X25519PublicKey& static_key);

// Checks a received payload against the static key the handshake proved: the key
// must be Ed25519 and the signature valid. Yields the remote PeerId.
Result<crypto::PeerId> verify_payload(const HandshakePayload& payload,
                                      const X25519PublicKey& remote_static_key);

}  // namespace networking::transport::noise
