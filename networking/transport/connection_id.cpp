#include "networking/transport/connection_id.h"

#include <atomic>
#include <cstdint>

namespace networking::transport {

std::string next_connection_id() {
    static std::atomic<std::uint64_t> counter{0};
    return "c" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace networking::transport
