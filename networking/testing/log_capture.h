#pragma once
// Test support: a log sink that keeps every record at info and above (or, once asked,
// at debug and above), so tests can look for the reason something was dropped or warned
// about. Installed once per process.

#include "networking/util/log.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace networking::testing {

class LogCapture : public log::Sink {
  public:
    bool enabled(std::string_view target, log::Level level) const override;
    void write(const log::Record& record) override;

    // Keep records down to `level` from now on (info by default).
    void set_level(log::Level level) { level_.store(level); }
    std::size_t size() const;
    // Records from index `from` on at exactly `level` that contain `needle`.
    std::size_t count_at(log::Level level, std::string_view needle, std::size_t from = 0) const;
    // Whether a record from index `from` on contains `needle` (in "target: message").
    bool contains(std::string_view needle, std::size_t from = 0) const;
    // Records with exactly this target and message.
    std::size_t count(std::string_view target, std::string_view message) const;
    // Messages of the records with this target, from index `from` on, in order.
    std::vector<std::string> messages(std::string_view target, std::size_t from = 0) const;
    // Prints the records from index `from` on (for a failing test's output).
    void dump(std::size_t from = 0) const;

  private:
    mutable std::mutex mutex_;
    std::atomic<log::Level> level_{log::Level::info};
    std::vector<std::pair<std::string, std::string>> records_;
    std::vector<log::Level> levels_;  // one per record
};

// The process's capture sink, installed on first use; throws if another sink is set.
LogCapture& log_capture();

}  // namespace networking::testing
