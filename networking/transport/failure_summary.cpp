#include "networking/transport/failure_summary.h"

#include <fmt/format.h>

namespace networking::transport {

FailureSummary::FailureSummary(std::string what, std::chrono::steady_clock::duration period)
    : what_(std::move(what)), period_(period) {}

FailureSummary::Verdict FailureSummary::record(const Error& error, TimePoint now) {
    std::lock_guard lock(mutex_);
    Verdict v;
    const bool flood_goes_on = last_ && now - *last_ < period_;
    last_ = now;
    if (window_start_ && now - *window_start_ >= period_) {
        if (counted_ > 0) {
            std::string text = fmt::format(
                "{} more {} failed in the last {} s:", counted_, what_,
                std::chrono::duration_cast<std::chrono::seconds>(now - *window_start_).count());
            const char* separator = " ";
            for (std::size_t k = 0; k < kKinds; ++k) {
                if (by_kind_[k] == 0) continue;
                text += fmt::format("{}{} {} (e.g. \"{}\")", separator, by_kind_[k],
                                    to_string(static_cast<ErrorKind>(k)), example_[k]);
                separator = ", ";
            }
            v.summary = std::move(text);
        }
        counted_ = 0;
        by_kind_.fill(0);
        for (auto& e : example_) e.clear();
        // While failures keep coming, this one opens the next period, counted; after
        // a quiet spell it is news again.
        if (flood_goes_on && v.summary) {
            window_start_ = now;
        } else {
            window_start_.reset();
        }
    }
    if (!window_start_) {
        window_start_ = now;
        v.in_full = true;
        return v;
    }
    ++counted_;
    const auto k = static_cast<std::size_t>(error.kind);
    if (k < kKinds) {
        ++by_kind_[k];
        if (example_[k].empty()) {
            example_[k] = error.message.substr(0, kSummaryExampleLength);
            for (char& c : example_[k])
                if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f) c = '?';
        }
    }
    return v;
}

}  // namespace networking::transport
