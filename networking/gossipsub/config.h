#pragma once
// One gossip instance's configuration. The values are the common defaults of the
// reference implementation (rust-libp2p's gossipsub), except the transmit size and the
// protocol ids, which our overlays set.

#include "networking/gossipsub/limits.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace networking::gossipsub {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

// What a negotiated protocol id lets us send to the peer: PRUNE backoff from 1.1,
// IDONTWANT only on 1.2.
enum class ProtocolVersion { v1_0, v1_1, v1_2 };

struct ProtocolId {
    std::string id;
    ProtocolVersion version;
};

inline constexpr std::string_view kMeshsub12 = "/meshsub/1.2.0";
inline constexpr std::string_view kMeshsub11 = "/meshsub/1.1.0";
inline constexpr std::string_view kMeshsub10 = "/meshsub/1.0.0";

struct Config {
    std::vector<ProtocolId> protocols;  // in preference order
    std::size_t max_transmit_size = kMaxTransmitSize;

    std::size_t mesh_n = 6;             // D
    std::size_t mesh_n_low = 5;         // D_lo
    std::size_t mesh_n_high = 12;       // D_hi
    std::size_t mesh_outbound_min = 2;  // D_out
    std::size_t gossip_lazy = 6;        // D_lazy
    double gossip_factor = 0.25;
    std::size_t history_length = 5;  // message-cache windows
    std::size_t history_gossip = 3;  // windows offered in IHAVE

    Duration heartbeat_initial_delay = 5s;
    Duration heartbeat_interval = 1s;
    Duration fanout_ttl = 60s;
    Duration duplicate_cache_time = 60s;
    Duration prune_backoff = 60s;
    Duration unsubscribe_backoff = 10s;
    std::size_t backoff_slack = 1;  // heartbeats added to every backoff

    bool flood_publish = true;
    std::size_t gossip_retransmission = 3;  // IWANT answers per id per peer
    std::size_t max_ihave_length = 5000;    // ids we ask for per peer per heartbeat
    std::size_t max_ihave_messages = 10;    // IHAVEs we act on per peer per heartbeat

    Duration publish_queue_duration = 5s;  // a queued publish older than this is dropped
    Duration forward_queue_duration = 1s;  // a queued forward older than this is dropped
    std::size_t idontwant_message_size_threshold = 1000;
    Duration idontwant_timeout = 3s;
};

// Standard ids (1.2, 1.1, 1.0) without a prefix; with prefix P exactly P + "/1.1.0" and
// P + "/1.0.0". Fails (returns nothing) when P is not a protocol name.
std::optional<std::vector<ProtocolId>> protocol_ids(std::optional<std::string_view> prefix);

// The configuration our overlays use: defaults above, the 8 MiB transmit size, and the
// ids for `prefix`.
std::optional<Config> overlay_config(std::optional<std::string_view> prefix);

// Whether the mesh parameters are consistent (D_out <= D_lo <= D <= D_hi, 2 D_out <= D,
// history_gossip <= history_length, unsubscribe backoff non-zero, ids valid).
bool config_valid(const Config& config);

}  // namespace networking::gossipsub
