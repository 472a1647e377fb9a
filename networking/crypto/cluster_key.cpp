#include "networking/crypto/cluster_key.h"

#include "networking/crypto/hash.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace networking::crypto {
namespace {

constexpr std::string_view kLogTarget = log_targets::kTransport;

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
    if (!cluster_namespace) return sha3_256({bytes_of(kNetworkLabel), bytes_of(kKeyVersion)});
    return sha3_256(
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
    // first callers wait for it. Nothing is logged inside the initialiser: a log sink
    // may call into a host (Python) whose lock another waiter of this static holds.
    static const ClusterKey key = [] {
        auto ns = namespace_from_environment();
        return preshared_key_for(ns ? std::optional<std::string_view>(*ns) : std::nullopt);
    }();
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true, std::memory_order_relaxed)) {
        // Whether a namespace is in force, never anything derived from the key: a
        // namespace is often a guessable word, and any hash of the key would let a reader
        // of the logs test guesses offline.
        log::info(kLogTarget, "cluster key ready ({})",
                  namespace_from_environment() ? "namespace set" : "no namespace");
    }
    return key;
}

}  // namespace networking::crypto
