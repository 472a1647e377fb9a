#pragma once
// Keeps a stream of failures a stranger can cause (anyone who reaches our port can
// make an inbound upgrade fail, as often as it likes) from turning into a stream of
// log lines. A failure that comes after a quiet spell is worth a line of its own at
// info; the ones that follow it within kFailureSummaryPeriod go to debug and are
// counted by kind, and the count comes out as one info line once the period is over
// (written with the first failure after it, so a quiet log stays quiet). While the
// failures keep coming that is one summary line per period; once they stop for a
// period, the next one is logged in full again.
//
//   FailureSummary::Verdict v = summary.record(error, now);
//   if (v.summary) log::info(target, "{}", *v.summary);
//   if (v.in_full) log::info(...the failure...); else log::debug(...the failure...);
//
// Thread-safe: failures come from every connection's strand.

#include "networking/util/result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace networking::transport {

inline constexpr std::chrono::seconds kFailureSummaryPeriod{60};
// An example message per kind goes into the summary, cut to this length (the text may
// carry what the remote sent).
inline constexpr std::size_t kSummaryExampleLength = 120;

class FailureSummary {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `what` names the failures in the summary line ("inbound connection upgrades").
    explicit FailureSummary(std::string what,
                            std::chrono::steady_clock::duration period = kFailureSummaryPeriod);

    struct Verdict {
        bool in_full = false;                // log this failure at info
        std::optional<std::string> summary;  // log this at info first
    };
    Verdict record(const Error& error, TimePoint now);

  private:
    static constexpr std::size_t kKinds = static_cast<std::size_t>(ErrorKind::invalid_input) + 1;

    std::string what_;
    std::chrono::steady_clock::duration period_;
    std::mutex mutex_;
    std::optional<TimePoint> window_start_;  // start of the period under way
    std::optional<TimePoint> last_;          // the latest failure
    std::uint64_t counted_ = 0;              // failures since, not logged at info
    std::array<std::uint64_t, kKinds> by_kind_{};
    std::array<std::string, kKinds> example_{};
};

}  // namespace networking::transport
