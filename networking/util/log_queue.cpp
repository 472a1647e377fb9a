#include "networking/util/log_queue.h"

#include <new>
#include <utility>

namespace networking::log {
namespace {

std::string cut_text(std::string_view text) {
    if (text.size() <= kMaxQueuedText) return std::string(text);
    std::size_t end = kMaxQueuedText;
    // Back off to the start of a UTF-8 sequence so the cut text stays decodable.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

}  // namespace

bool LogQueue::push(const Record& record) {
    bool queued = false;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // The consumer sleeps only while there is nothing to report.
        wake = records_.empty() && dropped_ == 0;
        if (records_.size() < capacity_) {
            try {
                records_.push_back(OwnedRecord{std::string(record.target), record.level,
                                               cut_text(record.message)});
                queued = true;
            } catch (...) {
                // Out of memory: counted like a full queue; the emitter carries on.
            }
        }
        if (!queued) ++dropped_;
    }
    if (wake) ready_.notify_one();
    return queued;
}

std::size_t LogQueue::take(std::vector<OwnedRecord>& out, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) ready_.wait(lock, [this] { return !records_.empty() || dropped_ != 0; });
    if (out.empty()) {
        out.swap(records_);
    } else {
        for (auto& r : records_) out.push_back(std::move(r));
        records_.clear();
    }
    return std::exchange(dropped_, 0);
}

void LogQueue::after_fork_in_child() {
    // The parent's consumer may have been waiting on the condition variable: the child's
    // copy would still count it as a waiter. The queued records are the parent's, which
    // delivers them itself.
    new (&ready_) std::condition_variable();
    records_.clear();
    dropped_ = 0;
    mutex_.unlock();
}

}  // namespace networking::log
