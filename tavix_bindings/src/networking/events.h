#pragma once
// `PyFromSwarm` and its two variants: the control-plane events Python receives.

#include "py.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace tavix::networking_py {

// Builds the three types once (the variants are class attributes of the base).
// Returns the base type, or nullptr with an exception set.
PyTypeObject* from_swarm_type();

// New event objects; nullptr with an exception set on failure.
PyObject* make_message(std::string_view origin, std::string_view topic,
                       std::span<const std::uint8_t> data);
PyObject* make_connection(std::string_view peer_id, bool connected, std::string_view remote_ip,
                          std::uint16_t remote_tcp_port);

}  // namespace tavix::networking_py
