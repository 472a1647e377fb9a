#pragma once
// When one interface address sends its next query: at once when it comes up, then
// probing at gaps of 1 s, 2 s, 4 s, ... (doubling from 500 ms before each use) until
// the next gap would reach the steady interval (query interval plus this address's
// fixed 0-99 ms jitter), and every steady interval after that. Hearing of a peer
// ends probing early: the network has answered.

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

  private:
    Duration steady_;
    Duration gap_;
    bool probing_ = true;
    TimePoint next_;
};

}  // namespace networking::discovery::mdns
