#pragma once
// The log target every gossip record uses; Python users see it as a logger name.

namespace networking::gossipsub {
inline constexpr const char* kLogTarget = "networking::gossipsub::behaviour";
}
