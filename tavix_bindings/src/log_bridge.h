#pragma once
// Forwards the native log facade into Python's `logging`. Emitting threads only queue
// (bounded in bytes; a full queue drops, and the drops are reported as one warning a
// second at most, with their count): one thread of the bridge's own takes the interpreter
// lock and delivers in arrival order, in batches that let go of the lock between them,
// and what is still queued at interpreter exit is delivered by the exiting thread.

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
