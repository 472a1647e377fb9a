#pragma once
// When one interface address sends its next query: at once when it comes up, then
// probing at gaps of 1 s, 2 s, 4 s, ... (doubling from 500 ms before each use) until
// the next gap would reach the steady interval (query interval plus this address's
// fixed 0-99 ms jitter), and every steady interval after that. Hearing of a peer
// ends probing early: the network has answered. Unless some of what it announced could
// not be taken in (the admission limits refused it, as they do when a whole LAN comes
// up at once): then probing goes on, or starts again at the gap it had reached, so the
// refused peers answer again once the limits have room. The gap only ever grows, so
// however often announcements are refused, queries never come faster than probing.

#include <chrono>

namespace networking::discovery::mdns {

class QuerySchedule {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    QuerySchedule(TimePoint now, Duration query_interval, Duration jitter);

    TimePoint next_query() const { return next_; }
    bool probing() const { return probing_; }
    // A query went out at `now`.
    void on_query_sent(TimePoint now);
    // A response on this address announced some other peer.
    void on_peer_discovered(TimePoint now);
    // A response announced something new that the admission limits refused.
    void on_news_refused(TimePoint now);

  private:
    Duration steady_;
    Duration gap_;
    bool probing_ = true;
    TimePoint next_;
};

}  // namespace networking::discovery::mdns
