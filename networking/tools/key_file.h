#pragma once
// Node key files for the tool: the libp2p protobuf private key (08 01 12 40 || seed ||
// public key, 68 bytes) as written by `tavix-p2p keygen`, or a bare 32-byte seed.

#include "networking/crypto/ed25519.h"
#include "networking/util/result.h"

#include <string>

namespace networking::tools {

Result<crypto::Ed25519Keypair> read_key_file(const std::string& path);
Result<void> write_key_file(const std::string& path, const crypto::Ed25519Keypair& key);

}  // namespace networking::tools
