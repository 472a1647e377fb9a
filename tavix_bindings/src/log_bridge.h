#pragma once
// Forwards the native log facade into Python's `logging`.

#include "py.h"

#include <string>
#include <string_view>

namespace tavix::log_bridge {

// Imports `logging`, builds the bridge and installs it as the process-wide sink.
// Returns false with a Python exception set (the import error, or RuntimeError when
// another sink is already installed).
bool install();

// Logger name for a record target: "networking::zenoh_session" -> "networking.zenoh_session".
std::string logger_name(std::string_view target);

}  // namespace tavix::log_bridge
