#include "networking/transport/cluster_key.h"

#include "networking/crypto/hash.h"
#include "networking/util/log.h"

#include <cstdlib>
#include <string>

namespace networking::transport {
namespace {

constexpr std::string_view kLogTarget = "networking::swarm::transport";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Strict UTF-8 check (no overlongs, no surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else
            return false;
        if (i + n >= s.size()) return false;  // truncated sequence
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

ClusterKey preshared_key_for(std::optional<std::string_view> cluster_namespace) {
    static constexpr std::uint8_t kSeparator[1] = {0x00};
    if (!cluster_namespace)
        return crypto::sha3_256({bytes_of(kNetworkLabel), bytes_of(kKeyVersion)});
    return crypto::sha3_256(
        {bytes_of(kNetworkLabel), bytes_of(kKeyVersion), kSeparator, bytes_of(*cluster_namespace)});
}

std::optional<std::string> namespace_from_environment() {
    const char* value = std::getenv(kNamespaceVariable);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

const ClusterKey& PNET_PRESHARED_KEY() {
    // A function-local static: C++ guarantees one initialisation, and concurrent
    // first callers wait for it.
    static const ClusterKey key = [] {
        auto ns = namespace_from_environment();
        ClusterKey k = preshared_key_for(ns ? std::optional<std::string_view>(*ns) : std::nullopt);
        log::info(kLogTarget, "cluster key ready ({}), fingerprint {}",
                  ns ? "namespace set" : "no namespace", key_fingerprint(k));
        return k;
    }();
    return key;
}

std::string key_fingerprint(const ClusterKey& key) {
    // A hash of the key, so the log line reveals nothing about the key itself.
    static constexpr std::string_view kFingerprintLabel = "tavix-key-fingerprint";
    auto digest = crypto::sha256({bytes_of(kFingerprintLabel), key});
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

Result<data_plane::DataPlaneTrust> data_plane_trust() {
    return data_plane::DataPlaneTrust::derive(PNET_PRESHARED_KEY());
}

}  // namespace networking::transport
