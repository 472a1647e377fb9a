#pragma once
// One short id per connection ("c1", "c2", ...), unique within the process. Every layer
// (transport, Noise, yamux, swarm) puts it in its log lines, so one connection's story
// can be followed through all of them.

#include <string>

namespace networking::transport {

std::string next_connection_id();

}  // namespace networking::transport
