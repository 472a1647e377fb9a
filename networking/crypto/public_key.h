#pragma once
// The libp2p protobuf form of a public key (KeyType + Data). Our nodes only ever
// hold Ed25519 identities; other key types from a peer are refused as values.

#include "networking/crypto/ed25519.h"
#include "networking/util/result.h"

#include <cstdint>
#include <span>
#include <vector>

namespace networking::crypto {

// KeyType enum values of the libp2p key protobuf.
enum class KeyType : std::uint8_t { rsa = 0, ed25519 = 1, secp256k1 = 2, ecdsa = 3 };

// 36 bytes: 08 01 12 20 <32-byte key>.
std::vector<std::uint8_t> encode_public_key(const Ed25519PublicKey& key);
Result<Ed25519PublicKey> decode_public_key(std::span<const std::uint8_t> encoded);

}  // namespace networking::crypto
