#pragma once
// What one node lets its peers (and whatever announces itself on the LAN) make it hold:
// dials, connections and handshakes, each with a named bound. The connection pool
// enforces the dial and connection bounds; the acceptor the handshake ones.
//
// Descriptors are what runs out first (a desktop's soft limit is often 1,024, and past
// it every socket, log file and the dashboard fail), so at start the process raises its
// soft limit to the hard one and the connection cap is derived from what it got.

#include "networking/transport/acceptor.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace networking::swarm {

// Dials being set up at once, each holding a socket for up to the setup bound (10 s):
// enough for a LAN of honest peers coming up together, small enough that addresses
// that accept and never answer cannot eat the descriptors.
inline constexpr std::size_t kMaxDialsInFlight = 32;
// Of those, to one IP address at once.
inline constexpr std::size_t kMaxDialsPerIp = 8;
// Dials waiting for a slot (they count as "dialling" for a peer's dial condition).
// Beyond it a new dial is refused, unless it goes to an address that has not stalled
// lately and a waiting one does: that one gives way.
inline constexpr std::size_t kMaxQueuedDials = 256;
// An IP address whose dial timed out (it accepted and never finished the handshake, or
// never answered) waits behind every address that has not, for this long.
inline constexpr std::chrono::minutes kStalledAddressMemory{10};
inline constexpr std::size_t kMaxRememberedStalledAddresses = 1024;
// Connections to one peer: one each way at most survives a simultaneous dial.
inline constexpr std::size_t kMaxEstablishedPerPeer = 2;
// Established connections in total: what the descriptor limit leaves after the reserve
// below, the handshakes in flight and the dials, up to this ceiling (an idle connection
// costs about 17 KiB, one carrying the three gossip overlays about 70 KiB; see
// bench/scale/hub_cost.py).
inline constexpr std::size_t kMaxEstablishedCeiling = 1024;
inline constexpr std::size_t kMinEstablished = 16;
// Descriptors kept for everything else in the process (the data plane, the dashboard,
// logs, the interpreter's files).
inline constexpr std::size_t kReservedDescriptors = 256;
// Refusals are logged one by one at debug, and summed up at most this often at info.
inline constexpr std::chrono::seconds kRefusalSummaryInterval{60};

struct Limits {
    std::size_t dials_in_flight = kMaxDialsInFlight;
    std::size_t dials_per_ip = kMaxDialsPerIp;
    std::size_t queued_dials = kMaxQueuedDials;
    std::size_t established_per_peer = kMaxEstablishedPerPeer;
    std::size_t established_total = kMaxEstablishedCeiling;
};

// The caps for a process allowed `descriptors` open files.
Limits limits_for_descriptors(std::uint64_t descriptors);

// Raises the soft descriptor limit to the hard one (once per process; later calls
// return the same). The soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

}  // namespace networking::swarm
