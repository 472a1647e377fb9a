#include "networking/discovery/mdns/query_schedule.h"

namespace networking::discovery::mdns {

QuerySchedule::QuerySchedule(TimePoint now, Duration query_interval, Duration jitter)
    : steady_(query_interval + jitter), gap_(std::chrono::milliseconds(500)), next_(now) {}

bool QuerySchedule::take_query(TimePoint now) {
    if (probing_ && answered_ && !news_) {
        // Everyone who answered the last query was known already: nothing to ask again.
        probing_ = false;
        answered_ = false;
        next_ = now + steady_;
        return false;
    }
    answered_ = news_ = false;
    if (probing_) {
        gap_ *= 2;
        if (gap_ < steady_) {
            next_ = now + gap_;
            return true;
        }
        probing_ = false;
    }
    next_ = now + steady_;
    return true;
}

void QuerySchedule::on_news_refused(TimePoint now) {
    answered_ = news_ = true;
    probing_ = true;
    if (now + gap_ < next_) next_ = now + gap_;
}

void QuerySchedule::on_answer(bool news) {
    answered_ = true;
    news_ = news_ || news;
}

}  // namespace networking::discovery::mdns
