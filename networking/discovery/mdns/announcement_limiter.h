#pragma once
// How fast strangers on the link may put something new in front of us. Anyone on the
// link can announce made-up peers, and each one we take in is a dial at once and a
// table slot; the table's caps alone bound memory, not churn. So every announcement
// that brings something new (a peer we do not hold, or a new address of one) asks here
// first; one that only refreshes what we hold never does.
//
// Sources are told apart by how much they have asked lately:
// - A quiet source (nothing new announced for kQuietPeriod, or never heard) draws from
//   its own pool: kQuietBurst at once, then one per kQuietInterval. A member that just
//   joined is such a source, so it is admitted even while busy sources have used up
//   everything else: the way a real peer is found within a second during a flood.
// - A busy source is held to kPerSourceBurst, then one per kPerSourceInterval, however
//   often it asks; every attempt, admitted or not, keeps it busy, so a source that keeps
//   asking never turns quiet. What busy sources are admitted comes from one shared pool
//   too: kSharedBurst, then one per kSharedInterval. A refused attempt spends nothing,
//   so a member that answers everyone's probes (a whole LAN coming up at once) is still
//   taken in at its own rate.
// To starve the quiet pool a flooder needs more than kQuietPeriod / kQuietInterval
// sources taking turns (120), each silent for kQuietPeriod between its announcements.
// Whatever it does, we take in at most kQuietBurst + kSharedBurst announcements at once
// and one per kQuietInterval plus one per kSharedInterval after that.
//
// Sources are remembered for kQuietPeriod after their last attempt, at most
// kMaxTrackedSources at a time (when full, the one heard least recently is forgotten,
// which can only make it quiet: its next attempt then goes to the quiet pool).

#include "networking/discovery/mdns/events.h"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>

namespace networking::discovery::mdns {

inline constexpr std::chrono::seconds kQuietPeriod{30};
inline constexpr std::size_t kQuietBurst = 8;
inline constexpr std::chrono::milliseconds kQuietInterval{250};
inline constexpr std::size_t kPerSourceBurst = 4;
inline constexpr std::chrono::seconds kPerSourceInterval{5};
inline constexpr std::size_t kSharedBurst = 16;
inline constexpr std::chrono::milliseconds kSharedInterval{100};
inline constexpr std::size_t kMaxTrackedSources = 1024;

struct AdmissionLimits {
    std::chrono::steady_clock::duration quiet_period = kQuietPeriod;
    std::size_t quiet_burst = kQuietBurst;
    std::chrono::steady_clock::duration quiet_interval = kQuietInterval;
    std::size_t per_source_burst = kPerSourceBurst;
    std::chrono::steady_clock::duration per_source_interval = kPerSourceInterval;
    std::size_t shared_burst = kSharedBurst;
    std::chrono::steady_clock::duration shared_interval = kSharedInterval;
    std::size_t max_tracked_sources = kMaxTrackedSources;
};

// A token bucket kept as the time it will be full again (GCRA): no counters to refill.
class RateBucket {
  public:
    RateBucket(std::size_t burst, std::chrono::steady_clock::duration interval)
        : burst_(burst), interval_(interval) {}
    // Whether one more fits at `now`.
    bool fits(TimePoint now) const;
    // Whether one more fits at `now`; takes it if so.
    bool take(TimePoint now);

  private:
    std::size_t burst_;
    std::chrono::steady_clock::duration interval_;
    std::optional<TimePoint> full_at_;
};

class AnnouncementLimiter {
  public:
    explicit AnnouncementLimiter(AdmissionLimits limits = {});
    // Whether an announcement from `source` that brings something new may be taken in.
    bool admit(boost::asio::ip::address_v4 source, TimePoint now);

    std::size_t tracked_sources() const { return sources_.size(); }

  private:
    struct Source {
        RateBucket bucket;
        TimePoint last_attempt;
    };
    void make_room(TimePoint now);

    AdmissionLimits limits_;
    RateBucket quiet_;
    RateBucket shared_;
    std::map<boost::asio::ip::address_v4, Source> sources_;
};

}  // namespace networking::discovery::mdns
