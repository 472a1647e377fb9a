#pragma once
// Log targets: fixed strings that Python users see as logger names ("::" becomes "."),
// and may filter on. They name the emitting component's path; keep them all here so a
// rename is one reviewed change.

#include <string_view>

namespace networking::log_targets {

inline constexpr std::string_view kTransport = "networking::swarm::transport";
inline constexpr std::string_view kNoise = "networking::swarm::transport::noise";
inline constexpr std::string_view kYamux = "networking::swarm::transport::yamux";
inline constexpr std::string_view kSwarm = "networking::swarm";
inline constexpr std::string_view kSwarmNode = "networking::swarm::node";
inline constexpr std::string_view kDiscovery = "networking::discovery";
inline constexpr std::string_view kMdns = "networking::discovery::mdns";
inline constexpr std::string_view kPing = "networking::discovery::ping";
// The Python bridge passes only errors of this one through (it is chatty by design).
inline constexpr std::string_view kGossipsubBehaviour = "networking::gossipsub::behaviour";
inline constexpr std::string_view kZenohSession = "networking::zenoh_session";
// Zenoh's own warnings and errors (its Rust module path leads the message).
inline constexpr std::string_view kZenoh = "networking::zenoh_session::zenoh";
// The bridge into Python's logging, when it had to drop records.
inline constexpr std::string_view kLogBridge = "tavix_bindings::log_bridge";

}  // namespace networking::log_targets
