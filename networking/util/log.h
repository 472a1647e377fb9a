#pragma once
// The native log facade. Every record carries a target (the emitting component's
// path, e.g. "networking::zenoh_session"), a level and a message. One sink per
// process receives them; until one is installed, records go nowhere.

#include <fmt/format.h>

#include <memory>
#include <string_view>

#define TAVIX_LOG_API __attribute__((visibility("default")))

namespace networking::log {

// Ordered as in most log frameworks: lower is more severe.
enum class Level : int { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Record {
    std::string_view target;
    Level level;
    std::string_view message;
};

class Sink {
  public:
    virtual ~Sink() = default;
    // Cheap pre-check so that callers skip formatting records nobody wants.
    virtual bool enabled(std::string_view target, Level level) const = 0;
    virtual void write(const Record& record) = 0;
};

// The facade's text for a second installation attempt.
inline constexpr std::string_view kAlreadyInitialized =
    "attempted to set a logger after the logging system was already initialized";

// Installs the process-wide sink. Fails (returns false, sink untouched) when one is
// already installed. The sink lives until process exit.
TAVIX_LOG_API bool set_sink(std::unique_ptr<Sink> sink);
TAVIX_LOG_API bool enabled(std::string_view target, Level level);
TAVIX_LOG_API void write(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void emit(std::string_view target, Level level, fmt::format_string<Args...> format,
          Args&&... args) {
    if (!enabled(target, level)) return;
    write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(target, Level::error, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(target, Level::warn, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(target, Level::info, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(target, Level::debug, f, std::forward<Args>(a)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    emit(target, Level::trace, f, std::forward<Args>(a)...);
}

}  // namespace networking::log

// A C interface to the same facade, for hosts that are not C++ (and for tests that
// need to feed records in from outside): returns 0 on success, -1 when a sink was
// already installed.
extern "C" {
TAVIX_LOG_API int tavix_log_install_stderr_sink(int max_level);
TAVIX_LOG_API void tavix_log_emit(int level, const char* target, const char* message);
}
