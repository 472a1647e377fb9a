#pragma once
// Zenoh's own warnings and errors, into the log facade under the data plane's target.

#include "networking/util/result.h"

#include <cstddef>
#include <cstdint>

namespace networking::data_plane {

// Starts the forwarding once per process; later calls return the first call's outcome.
Result<void> forward_zenoh_logs();

// The crate's entry point for one record (exposed for tests that feed records in).
extern "C" void tavix_zenoh_on_log(std::int32_t level, const std::uint8_t* target,
                                   std::size_t target_len, const std::uint8_t* text,
                                   std::size_t text_len) noexcept;

}  // namespace networking::data_plane
