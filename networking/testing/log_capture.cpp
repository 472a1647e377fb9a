#include "networking/testing/log_capture.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace networking::testing {

bool LogCapture::enabled(std::string_view, log::Level level) const {
    return level <= level_.load();
}

void LogCapture::write(const log::Record& record) {
    std::lock_guard lock(mutex_);
    records_.emplace_back(std::string(record.target), std::string(record.message));
    levels_.push_back(record.level);
}

std::size_t LogCapture::count_at(log::Level level, std::string_view needle,
                                 std::size_t from) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (std::size_t i = from; i < records_.size(); ++i) {
        const auto& [target, message] = records_[i];
        if (levels_[i] == level && (target + ": " + message).find(needle) != std::string::npos) ++n;
    }
    return n;
}

std::size_t LogCapture::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

bool LogCapture::contains(std::string_view needle, std::size_t from) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < records_.size(); ++i) {
        const auto& [target, message] = records_[i];
        if ((target + ": " + message).find(needle) != std::string::npos) return true;
    }
    return false;
}

std::size_t LogCapture::count(std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [t, m] : records_) n += (t == target && m == message) ? 1 : 0;
    return n;
}

std::vector<std::string> LogCapture::messages(std::string_view target, std::size_t from) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < records_.size(); ++i) {
        if (records_[i].first == target) out.push_back(records_[i].second);
    }
    return out;
}

void LogCapture::dump(std::size_t from) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < records_.size(); ++i) {
        std::printf("  log: %s: %s\n", records_[i].first.c_str(), records_[i].second.c_str());
    }
}

LogCapture& log_capture() {
    static LogCapture* sink = [] {
        auto owned = std::make_unique<LogCapture>();
        LogCapture* raw = owned.get();
        if (!log::set_sink(std::move(owned))) throw std::runtime_error("a log sink is already set");
        return raw;
    }();
    return *sink;
}

}  // namespace networking::testing
