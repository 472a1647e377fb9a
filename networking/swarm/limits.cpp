#include "networking/swarm/limits.h"

#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>

namespace networking::swarm {

Limits limits_for_descriptors(std::uint64_t descriptors) {
    Limits limits;
    const std::uint64_t spoken_for =
        kReservedDescriptors + transport::kMaxPendingUpgrades + kMaxDialsInFlight;
    const std::uint64_t left = descriptors > spoken_for ? descriptors - spoken_for : 0;
    limits.established_total = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(left, kMinEstablished, kMaxEstablishedCeiling));
    return limits;
}

std::uint64_t raise_descriptor_limit() {
    static std::once_flag once;
    static std::uint64_t soft = 1024;
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        soft = limit.rlim_cur;
        if (limit.rlim_cur == limit.rlim_max) return;
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            log::debug(log_targets::kSwarm, "descriptor limit raised from {} to {}",
                       static_cast<std::uint64_t>(limit.rlim_cur),
                       static_cast<std::uint64_t>(limit.rlim_max));
            soft = raised.rlim_cur;
        }
    });
    return soft;
}

}  // namespace networking::swarm
