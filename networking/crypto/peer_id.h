#pragma once
// PeerId: a multihash of the protobuf-encoded public key. Keys of up to 42 encoded
// bytes (Ed25519 among them) use the identity multihash, so the key can be read back
// out of the id; longer keys are hashed with SHA-256. The text form is base58btc.

#include "networking/crypto/ed25519.h"
#include "networking/util/result.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace networking::crypto {

class PeerId {
  public:
    static PeerId from_public_key(const Ed25519PublicKey& key);
    // Parses the binary multihash form (as carried in /p2p/ multiaddr components).
    static Result<PeerId> from_bytes(std::span<const std::uint8_t> multihash);
    static Result<PeerId> from_base58(std::string_view text);

    const std::vector<std::uint8_t>& bytes() const { return multihash_; }
    std::string to_base58() const;
    // The Ed25519 key inlined in an identity multihash, if this id has one.
    std::optional<Ed25519PublicKey> ed25519_key() const;

    bool operator==(const PeerId&) const = default;
    // Spelled out: not every standard library in use orders vectors with <=>.
    std::strong_ordering operator<=>(const PeerId& other) const {
        const auto& a = multihash_;
        const auto& b = other.multihash_;
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return a[i] <=> b[i];
        return a.size() <=> b.size();
    }

  private:
    explicit PeerId(std::vector<std::uint8_t> multihash) : multihash_(std::move(multihash)) {}
    std::vector<std::uint8_t> multihash_;
};

}  // namespace networking::crypto

template <>
struct std::hash<networking::crypto::PeerId> {
    std::size_t operator()(const networking::crypto::PeerId& id) const noexcept {
        const auto& b = id.bytes();
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
};
