#pragma once
// Whole lines to stdout from any thread, written by a thread of their own.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace networking::tools {

// Lines to stdout from any thread, whole and flushed, so a reading script sees each at
// once and never half of one. A writer thread of its own does the writing: a reader that
// falls behind (a full pipe) must not stall the node's driver, or every queued publish
// of the node would go stale at once.
class LineOutput {
  public:
    LineOutput() : writer_([this] { write_loop(); }) {}
    ~LineOutput() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_one();
        writer_.join();
    }
    void line(std::string text) {
        std::unique_lock lock(mutex_);
        // Past the bound the caller waits for the reader after all: memory stays bounded.
        room_.wait(lock, [&] { return pending_.size() < kMaxPendingLines; });
        pending_.push_back(std::move(text));
        ready_.notify_one();
    }
    // Waits until everything queued is written.
    void flush() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return pending_.empty() && !writing_; });
    }

  private:
    // About 10 MB of typical lines.
    static constexpr std::size_t kMaxPendingLines = 100'000;

    void write_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return closing_ || !pending_.empty(); });
            if (pending_.empty()) return;
            std::deque<std::string> batch;
            batch.swap(pending_);
            writing_ = true;
            room_.notify_all();
            lock.unlock();
            for (const auto& text : batch) {
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fputc('\n', stdout);
            }
            std::fflush(stdout);
            lock.lock();
            writing_ = false;
            room_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::string> pending_;
    bool writing_ = false;
    bool closing_ = false;
    std::thread writer_;
};

}  // namespace networking::tools
