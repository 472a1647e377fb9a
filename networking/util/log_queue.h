#pragma once
// A bounded hand-off for log records between the threads that emit them and the one
// thread that delivers them (into Python, where delivery needs a lock the emitters must
// never wait for). Pushing never waits on the consumer: a full queue drops the record and
// counts it, and the consumer is told the count at most once per report interval, so a
// flood of drops becomes one line a second rather than one line per drop.

#include "networking/util/log.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace networking::log {

// Bounds what a flood of records (a peer that makes every packet fail, say) can make us
// hold in memory while the consumer is held up. Counted in bytes, not records: a count
// either wastes room on short lines or lets long ones pin far more than intended.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{8} << 20;
// Texts are kept whole up to this many bytes (a peer's certificate chain, a configuration
// dump); longer ones are cut there and end with kCutMarker and how much was left out.
inline constexpr std::size_t kMaxQueuedText = std::size_t{64} << 10;
inline constexpr std::string_view kCutMarker = " [... cut: ";
// How often at most the consumer hears about drops.
inline constexpr std::chrono::steady_clock::duration kDropReportInterval = std::chrono::seconds(1);

struct OwnedRecord {
    std::string target;
    Level level;
    std::string message;
};

class LogQueue {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LogQueue(std::size_t capacity_bytes = kMaxQueuedBytes,
                      Clock::duration report_interval = kDropReportInterval)
        : capacity_(capacity_bytes), interval_(report_interval) {}

    // Copies the record in; false (and one more drop counted) when it does not fit.
    bool push(const Record& record);

    // Moves up to `max_records` of the oldest records into `out` (appended) and returns
    // the drops not yet reported, once the report interval has passed since the last
    // report (else 0; they stay counted). With `wait` set, first waits as wait() does.
    std::size_t take(std::vector<OwnedRecord>& out, std::size_t max_records, bool wait);

    // Waits until there are records, or drops whose report is due; takes nothing.
    void wait();

    // Everything queued and every drop not yet reported, due or not: for the last
    // delivery before exit.
    std::size_t take_all(std::vector<OwnedRecord>& out);

    // Around fork(): the forking thread holds the queue while the process is copied, so
    // the child gets it in a consistent state. The child's copy starts empty (what was
    // queued is the parent's to deliver) and with no waiting consumer (that thread does
    // not exist there).
    void before_fork() { mutex_.lock(); }
    void after_fork_in_parent() { mutex_.unlock(); }
    void after_fork_in_child();

    // What a record holds the queue's room for.
    static std::size_t cost(std::string_view target, std::string_view message) {
        return sizeof(OwnedRecord) + target.size() + message.size();
    }

  private:
    std::size_t report_due_drops(Clock::time_point now);
    void wait_locked(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<OwnedRecord> records_;
    std::size_t bytes_ = 0;  // cost() of what records_ holds
    std::size_t dropped_ = 0;
    // No report before this; the first drop after a quiet interval is reported at once.
    Clock::time_point next_report_ = Clock::time_point::min();
    std::size_t capacity_;
    Clock::duration interval_;
};

}  // namespace networking::log
