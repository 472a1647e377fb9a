#pragma once
#include <sodium.h>

#include <cstdlib>

namespace networking::crypto {

// libsodium must be initialised once before use; sodium_init is itself thread-safe
// and idempotent. It fails only when the system has no random source at all, which
// no key operation can survive.
inline void ensure_sodium() {
    static const bool ready = [] { return sodium_init() >= 0; }();
    if (!ready) std::abort();
}

}  // namespace networking::crypto
