#include "networking/util/log_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

namespace networking::log {
namespace {

std::string cut_text(std::string_view text) {
    if (text.size() <= kMaxQueuedText) return std::string(text);
    std::size_t end = kMaxQueuedText;
    // Back off to the start of a UTF-8 sequence so the cut text stays decodable.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Visibly cut: a reader must not take the head for the whole record.
    return fmt::format("{}{}{} more bytes]", text.substr(0, end), kCutMarker, text.size() - end);
}

}  // namespace

bool LogQueue::push(const Record& record) {
    // Copied before taking the lock: other emitters do not wait for our allocations.
    OwnedRecord owned;
    bool copied = false;
    try {
        owned = OwnedRecord{std::string(record.target), record.level, cut_text(record.message)};
        copied = true;
    } catch (...) {
        // Out of memory: counted like a full queue; the emitter carries on.
    }
    const std::size_t size = cost(owned.target, owned.message);
    bool queued = false;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // The consumer sleeps only while it has no records; with drops pending, only
        // until their report is due.
        const bool was_idle = records_.empty();
        const bool had_drops = dropped_ != 0;
        if (copied && bytes_ + size <= capacity_) {
            try {
                records_.push_back(std::move(owned));
                bytes_ += size;
                queued = true;
            } catch (...) {
            }
        }
        if (!queued) ++dropped_;
        wake = was_idle && (queued || !had_drops);
    }
    if (wake) ready_.notify_one();
    return queued;
}

std::size_t LogQueue::report_due_drops(Clock::time_point now) {
    if (dropped_ == 0 || now < next_report_) return 0;
    next_report_ = now + interval_;
    return std::exchange(dropped_, 0);
}

void LogQueue::wait_locked(std::unique_lock<std::mutex>& lock) {
    while (records_.empty()) {
        if (dropped_ == 0) {
            ready_.wait(lock);
        } else if (Clock::now() < next_report_) {
            ready_.wait_until(lock, next_report_);
        } else {
            return;
        }
    }
}

void LogQueue::wait() {
    std::unique_lock lock(mutex_);
    wait_locked(lock);
}

std::size_t LogQueue::take(std::vector<OwnedRecord>& out, std::size_t max_records, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) wait_locked(lock);
    const std::size_t n = std::min(max_records, records_.size());
    out.reserve(out.size() + n);  // the moves below cannot fail halfway
    const auto end = records_.begin() + static_cast<std::ptrdiff_t>(n);
    for (auto it = records_.begin(); it != end; ++it) {
        bytes_ -= cost(it->target, it->message);
        out.push_back(std::move(*it));
    }
    records_.erase(records_.begin(), end);
    return report_due_drops(Clock::now());
}

std::size_t LogQueue::take_all(std::vector<OwnedRecord>& out) {
    std::lock_guard lock(mutex_);
    out.reserve(out.size() + records_.size());
    std::move(records_.begin(), records_.end(), std::back_inserter(out));
    records_.clear();
    bytes_ = 0;
    if (dropped_ != 0) next_report_ = Clock::now() + interval_;
    return std::exchange(dropped_, 0);
}

void LogQueue::after_fork_in_child() {
    // The parent's consumer may have been waiting on the condition variable: the child's
    // copy would still count it as a waiter. The queued records are the parent's, which
    // delivers them itself.
    new (&ready_) std::condition_variable();
    records_.clear();
    bytes_ = 0;
    dropped_ = 0;
    next_report_ = Clock::time_point::min();
    mutex_.unlock();
}

}  // namespace networking::log
