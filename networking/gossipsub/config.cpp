#include "networking/gossipsub/config.h"

namespace networking::gossipsub {

std::optional<std::vector<ProtocolId>> protocol_ids(std::optional<std::string_view> prefix) {
    if (!prefix) {
        return std::vector<ProtocolId>{{std::string(kMeshsub12), ProtocolVersion::v1_2},
                                       {std::string(kMeshsub11), ProtocolVersion::v1_1},
                                       {std::string(kMeshsub10), ProtocolVersion::v1_0}};
    }
    std::string p11 = std::string(*prefix) + "/1.1.0";
    std::string p10 = std::string(*prefix) + "/1.0.0";
    if (p11.front() != '/' || p10.front() != '/') return std::nullopt;
    return std::vector<ProtocolId>{{std::move(p11), ProtocolVersion::v1_1},
                                   {std::move(p10), ProtocolVersion::v1_0}};
}

std::optional<Config> overlay_config(std::optional<std::string_view> prefix) {
    auto ids = protocol_ids(prefix);
    if (!ids) return std::nullopt;
    Config c;
    c.protocols = std::move(*ids);
    c.max_transmit_size = kMaxTransmitSize;
    if (!config_valid(c)) return std::nullopt;
    return c;
}

bool config_valid(const Config& c) {
    if (c.protocols.empty()) return false;
    for (const auto& p : c.protocols)
        if (p.id.empty() || p.id.front() != '/') return false;
    return c.mesh_outbound_min <= c.mesh_n_low && c.mesh_n_low <= c.mesh_n &&
           c.mesh_n <= c.mesh_n_high && c.mesh_outbound_min * 2 <= c.mesh_n &&
           c.history_gossip <= c.history_length && c.history_length > 0 &&
           c.unsubscribe_backoff > Duration::zero() && c.heartbeat_interval > Duration::zero() &&
           c.max_transmit_size <= kMaxTransmitSize;
}

}  // namespace networking::gossipsub
