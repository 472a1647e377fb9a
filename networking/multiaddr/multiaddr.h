#pragma once
// Multiaddrs: self-describing network addresses, in text ("/ip4/1.2.3.4/tcp/80") and
// binary (varint code || value, repeated) form. Only the protocols a TCP node meets
// are known; anything else is a parse error, never a crash.

#include "networking/crypto/peer_id.h"
#include "networking/util/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace networking::multiaddr {

// Multicodec codes of the protocols we understand.
enum class Protocol : std::uint32_t {
    ip4 = 4,
    tcp = 6,
    ip6 = 41,
    dns = 53,
    dns4 = 54,
    dns6 = 55,
    p2p = 421,
};

// Bounds for untrusted input: a real address is a handful of components and well
// under a hundred bytes; these limits stop a peer from making us hold more.
inline constexpr std::size_t kMaxMultiaddrBytes = 1024;
inline constexpr std::size_t kMaxMultiaddrText = 2048;
inline constexpr std::size_t kMaxComponents = 16;
// A DNS name is at most 253 characters on the wire format; leave room for a dot.
inline constexpr std::size_t kMaxDnsName = 255;

// One component; `value` holds the binary form of its argument (4 or 16 address
// bytes, a big-endian port, the peer id multihash, or the host name).
struct Component {
    Protocol protocol;
    std::vector<std::uint8_t> value;

    bool operator==(const Component&) const = default;
};

std::string_view protocol_name(Protocol p);

class Multiaddr {
  public:
    Multiaddr() = default;

    static Result<Multiaddr> parse(std::string_view text);
    static Result<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);

    std::string to_string() const;
    std::vector<std::uint8_t> to_bytes() const;

    const std::vector<Component>& components() const { return components_; }
    bool empty() const { return components_.empty(); }

    // Builders used when composing addresses in code.
    Multiaddr& push_ip4(std::span<const std::uint8_t, 4> addr);
    Multiaddr& push_ip6(std::span<const std::uint8_t, 16> addr);
    Multiaddr& push_tcp(std::uint16_t port);
    Multiaddr& push_p2p(const crypto::PeerId& peer);

    // The peer id of the last /p2p/ component, if any.
    std::optional<crypto::PeerId> peer_id() const;
    // The same address without a trailing /p2p/ component.
    Multiaddr without_p2p() const;

    bool operator==(const Multiaddr&) const = default;

  private:
    std::vector<Component> components_;
};

}  // namespace networking::multiaddr
