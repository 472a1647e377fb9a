#include "networking/data_plane/zenoh_log.h"

#include "networking/data_plane/zenoh_handles.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <fmt/format.h>

#include <string_view>

namespace networking::data_plane {

namespace {
constexpr std::string_view kLogTarget = log_targets::kZenoh;

struct Routine {
    std::string_view rust_target;
    std::string_view text_prefix;
};
// Warnings our own configuration causes on purpose, passed on at debug level: members
// dial each other by address, so TLS name checks are off and the cluster's CA and the
// member name in the certificate decide instead. Zenoh warns about it on every link.
constexpr Routine kRoutine[] = {
    {"zenoh_link_tls::utils", "Skipping name verification of TLS server"},
};

log::Level level_for(std::string_view rust_target, std::string_view text, log::Level level) {
    for (const Routine& r : kRoutine) {
        if (rust_target == r.rust_target && text.starts_with(r.text_prefix))
            return log::Level::debug;
    }
    return level;
}

std::string_view view_of(const std::uint8_t* data, std::size_t len) {
    return {reinterpret_cast<const char*>(data), len};
}

}  // namespace

extern "C" void tavix_zenoh_on_log(std::int32_t level, const std::uint8_t* target,
                                   std::size_t target_len, const std::uint8_t* text,
                                   std::size_t text_len) noexcept {
    // The crate passes only these two; anything else is not ours to forward.
    log::Level mapped;
    if (level == 1) {
        mapped = log::Level::error;
    } else if (level == 2) {
        mapped = log::Level::warn;
    } else {
        return;
    }
    try {
        const std::string_view rust_target = view_of(target, target_len);
        const std::string_view message = view_of(text, text_len);
        mapped = level_for(rust_target, message, mapped);
        if (!log::enabled(kLogTarget, mapped)) return;
        // The Rust module path leads, so a reader can tell a link's warning from a
        // routing one under the one target.
        log::write(kLogTarget, mapped, fmt::format("{}: {}", rust_target, message));
    } catch (...) {
        // Out of memory for the text: the record is lost, Zenoh's thread carries on.
    }
}

Result<void> forward_zenoh_logs() {
    FfiMessage error;
    if (tvz_log_forward(tavix_zenoh_on_log, error.out()) != TVZ_OK) return fail(error.text());
    return {};
}

}  // namespace networking::data_plane
