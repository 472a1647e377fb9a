#pragma once
// A bounded hand-off for log records between the threads that emit them and the one
// thread that delivers them (into Python, where delivery needs a lock the emitters must
// never wait for). Pushing never waits on the consumer: a full queue drops the record and
// counts it, so the consumer can say how many went missing.

#include "networking/util/log.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace networking::log {

// Bounds what a burst of records (a peer that makes every packet fail, say) can hold in
// memory while the consumer is held up: at most this many records of at most
// kMaxQueuedText bytes each.
inline constexpr std::size_t kMaxQueuedRecords = 1024;
// A record is one diagnostic line; longer texts are cut to this many bytes.
inline constexpr std::size_t kMaxQueuedText = 4096;

struct OwnedRecord {
    std::string target;
    Level level;
    std::string message;
};

class LogQueue {
  public:
    explicit LogQueue(std::size_t capacity = kMaxQueuedRecords) : capacity_(capacity) {}

    // Copies the record in; false (and one more drop counted) when the queue is full.
    bool push(const Record& record);

    // Moves every queued record into `out` (appended) and returns how many were dropped
    // since the last take. Waits until there is something to report when `wait` is set.
    std::size_t take(std::vector<OwnedRecord>& out, bool wait);

    // Around fork(): the forking thread holds the queue while the process is copied, so
    // the child gets it in a consistent state. The child's copy starts empty (what was
    // queued is the parent's to deliver) and with no waiting consumer (that thread does
    // not exist there).
    void before_fork() { mutex_.lock(); }
    void after_fork_in_parent() { mutex_.unlock(); }
    void after_fork_in_child();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<OwnedRecord> records_;
    std::size_t dropped_ = 0;
    std::size_t capacity_;
};

}  // namespace networking::log
