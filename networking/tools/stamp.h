#pragma once
// Timestamped payloads the tool publishes so receivers (and the scale and gossip
// benchmarks reading the tool's output) can tell each message apart and how long it took:
//   "tvx <seq> <unix time in ns>\n" followed by filler up to the asked size.
// Every node of a run is on one machine, so one realtime clock serves both ends.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace networking::tools {

struct Stamp {
    std::uint64_t seq = 0;
    std::uint64_t sent_unix_ns = 0;
    bool operator==(const Stamp&) const = default;
};

// A payload of max(size, stamp length) bytes.
std::vector<std::uint8_t> stamped_payload(Stamp stamp, std::size_t size);
// The stamp at the start of a received payload; nothing for any other bytes. Reads at
// most the first kMaxStampBytes: payloads come from the network.
std::optional<Stamp> read_stamp(std::span<const std::uint8_t> payload);
inline constexpr std::size_t kMaxStampBytes = 64;

std::uint64_t unix_now_ns();

}  // namespace networking::tools
