#include "networking/util/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace networking::log {
namespace {

// Set once, never cleared: records may arrive from any thread at any time, so the
// sink must outlive them all (it is intentionally leaked at exit).
std::atomic<Sink*> g_sink{nullptr};
std::mutex g_install_mutex;

class StderrSink final : public Sink {
  public:
    explicit StderrSink(Level max) : max_(max) {}
    bool enabled(std::string_view, Level level) const override { return level <= max_; }
    void write(const Record& r) override {
        static constexpr const char* kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
        std::fprintf(stderr, "%s %.*s: %.*s\n", kNames[static_cast<int>(r.level)],
                     static_cast<int>(r.target.size()), r.target.data(),
                     static_cast<int>(r.message.size()), r.message.data());
    }

  private:
    Level max_;
};

}  // namespace

bool set_sink(std::unique_ptr<Sink> sink) {
    std::lock_guard lock(g_install_mutex);
    if (g_sink.load(std::memory_order_acquire) != nullptr) return false;
    g_sink.store(sink.release(), std::memory_order_release);
    return true;
}

bool enabled(std::string_view target, Level level) {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr || !sink->enabled(target, level)) return;
    sink->write(Record{target, level, message});
}

}  // namespace networking::log

namespace {
bool valid_level(int level) {
    return level >= 1 && level <= 5;
}
}  // namespace

extern "C" int tavix_log_install_stderr_sink(int max_level) {
    using namespace networking::log;
    if (!valid_level(max_level)) max_level = static_cast<int>(Level::info);
    return set_sink(std::make_unique<StderrSink>(static_cast<Level>(max_level))) ? 0 : -1;
}

extern "C" void tavix_log_emit(int level, const char* target, const char* message) {
    if (!valid_level(level) || target == nullptr || message == nullptr) return;
    networking::log::write(target, static_cast<networking::log::Level>(level), message);
}
