#pragma once
// When one interface address sends its next query: at once when it comes up, then
// probing at gaps of 1 s, 2 s, 4 s, ... (doubling from 500 ms before each use) until
// the next gap would reach the steady interval (query interval plus this address's
// fixed 0-99 ms jitter), and every steady interval after that. Probing ends early once
// the network has answered in full: answers came after the last query and none of them
// brought anything new, so that probe is not sent. While answers keep bringing news,
// probing goes on: on a LAN that comes up at once, answers are lost (receive buffers
// overflow) as often as they are not, and a peer whose answer was lost is heard in a
// later round instead of one steady interval (25 minutes) later. Answers whose news
// the admission limits refused (as they do when a whole LAN comes up at once) likewise
// keep probing going, or start it again at the gap it had reached, so the refused peers
// answer again once the limits have room. The gap only ever grows, so queries never
// come faster than probing.

#include <chrono>

namespace networking::discovery::mdns {

class QuerySchedule {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    QuerySchedule(TimePoint now, Duration query_interval, Duration jitter);

    TimePoint next_query() const { return next_; }
    bool probing() const { return probing_; }
    // Called once next_query() has come: whether to send a query now. Either way the
    // next one is scheduled.
    bool take_query(TimePoint now);
    // A response on this address announced some other peer; `news`: a peer or address
    // we did not hold, taken in.
    void on_answer(bool news);
    // A response announced something new that the admission limits refused.
    void on_news_refused(TimePoint now);

  private:
    Duration steady_;
    Duration gap_;
    bool probing_ = true;
    bool answered_ = false;  // answers came since the last query
    bool news_ = false;      // and some of them brought news (or had it refused)
    TimePoint next_;
};

}  // namespace networking::discovery::mdns
