#include "networking/discovery/mdns/announcement_limiter.h"

#include <algorithm>

namespace networking::discovery::mdns {

bool RateBucket::fits(TimePoint now) const {
    // Full at `full_at_`; each item pushes that one interval later; one more fits while
    // the bucket would be full again within (burst - 1) intervals of now.
    const TimePoint full = std::max(full_at_.value_or(now), now);
    return full + interval_ <= now + interval_ * static_cast<long>(burst_);
}

bool RateBucket::take(TimePoint now) {
    if (!fits(now)) return false;
    full_at_ = std::max(full_at_.value_or(now), now) + interval_;
    return true;
}

AnnouncementLimiter::AnnouncementLimiter(AdmissionLimits limits)
    : limits_(limits),
      quiet_(limits.quiet_burst, limits.quiet_interval),
      shared_(limits.shared_burst, limits.shared_interval) {}

void AnnouncementLimiter::make_room(TimePoint now) {
    std::erase_if(sources_, [&](const auto& s) {
        return now - s.second.last_attempt >= limits_.quiet_period;
    });
    if (sources_.size() < limits_.max_tracked_sources) return;
    auto oldest = std::min_element(
        sources_.begin(), sources_.end(),
        [](const auto& a, const auto& b) { return a.second.last_attempt < b.second.last_attempt; });
    sources_.erase(oldest);
}

bool AnnouncementLimiter::admit(boost::asio::ip::address_v4 source, TimePoint now) {
    auto it = sources_.find(source);
    if (it != sources_.end() && now - it->second.last_attempt >= limits_.quiet_period) {
        sources_.erase(it);
        it = sources_.end();
    }
    if (it == sources_.end()) {
        if (sources_.size() >= limits_.max_tracked_sources) make_room(now);
        it = sources_
                 .emplace(
                     source,
                     Source{RateBucket(limits_.per_source_burst, limits_.per_source_interval), now})
                 .first;
        // Its first attempt after a quiet spell: its own share is untouched, and it
        // does not queue behind busy sources.
        if (!quiet_.take(now)) return false;
        (void)it->second.bucket.take(now);
        return true;
    }
    it->second.last_attempt = now;
    // Its own share is spent only on what the shared pool lets in too. A refused
    // attempt costs it nothing: on a LAN that comes up at once, every member answers
    // everyone's probes and so asks far more often than its share, and must still get
    // in at its share's rate.
    if (!it->second.bucket.fits(now) || !shared_.take(now)) return false;
    return it->second.bucket.take(now);
}

}  // namespace networking::discovery::mdns
