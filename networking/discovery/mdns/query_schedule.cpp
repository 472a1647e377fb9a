#include "networking/discovery/mdns/query_schedule.h"

namespace networking::discovery::mdns {

QuerySchedule::QuerySchedule(TimePoint now, Duration query_interval, Duration jitter)
    : steady_(query_interval + jitter), gap_(std::chrono::milliseconds(500)), next_(now) {}

void QuerySchedule::on_query_sent(TimePoint now) {
    if (probing_) {
        gap_ *= 2;
        if (gap_ < steady_) {
            next_ = now + gap_;
            return;
        }
        probing_ = false;
    }
    next_ = now + steady_;
}

void QuerySchedule::on_news_refused(TimePoint now) {
    probing_ = true;
    if (now + gap_ < next_) next_ = now + gap_;
}

void QuerySchedule::on_peer_discovered(TimePoint now) {
    if (!probing_) return;
    probing_ = false;
    next_ = now + steady_;
}

}  // namespace networking::discovery::mdns
