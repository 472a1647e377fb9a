#pragma once
// Starts the node runtime as a child with its output appended to the runtime log, tells
// its owner when the child exits, and stops it with one SIGTERM and a bounded wait. It
// never sends SIGKILL, and releasing it leaves a running child running.

#include "desktop/core/async.h"
#include "desktop/core/child_process.h"
#include "desktop/core/platform_error.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tavix::desktop {

enum class RuntimeProcessError { unavailable, shutdownTimedOut };
QString description(RuntimeProcessError error);

// Why a launch or a stop failed: the controller's own case, the platform's error (log
// file, process creation), or the cancellation of the task waiting in stop().
using RuntimeProcessFailure = std::variant<RuntimeProcessError, PlatformError, CancellationError>;
QString description(const RuntimeProcessFailure& failure);

// The log handle given to a child; closing twice is harmless.
class LogHandle {
  public:
    explicit LogHandle(int fd) : m_fd(fd) {}
    ~LogHandle() { close(); }
    LogHandle(const LogHandle&) = delete;
    LogHandle& operator=(const LogHandle&) = delete;
    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    void close();

  private:
    int m_fd;
};

// Stop looks every `stopPollInterval` and gives up after `stopPollSteps` looks: the
// runtime gets ten seconds to shut down cleanly.
struct RuntimeProcessTiming {
    std::chrono::milliseconds stopPollInterval{100};
    int stopPollSteps = 100;
};

class RuntimeProcessController : public QObject {
    Q_OBJECT
  public:
    using Timing = RuntimeProcessTiming;
    using TerminationHandler = std::function<void(int status)>;

    explicit RuntimeProcessController(Timing timing = {}, QObject* parent = nullptr);
    ~RuntimeProcessController() override;

    // Starts the child unless the one started before still runs (then nothing happens and
    // the call succeeds). `onTermination` runs on the main thread when the child exits.
    std::expected<void, RuntimeProcessFailure> launch(const std::optional<QString>& executableURL,
                                                      const QString& logURL,
                                                      const QString& workingDirectoryURL,
                                                      const Environment& environmentOverrides,
                                                      const QSet<QString>& environmentRemovals,
                                                      TerminationHandler onTermination);

    // Takes over a runtime an earlier run of the app started (the caller has made sure it
    // is that one): stop() then stops it like a child of its own. Its output already goes
    // to the log, so there is no log handle; `onTermination` gets 0 when it exits.
    std::expected<void, RuntimeProcessFailure> adopt(pid_t pid, TerminationHandler onTermination);

    // One SIGTERM, then a look every poll interval until the child is gone or the steps
    // run out (shutdownTimedOut; the child stays owned and may still run).
    QCoro::Task<std::expected<void, RuntimeProcessFailure>> stop(
        CancellationToken token = CancellationToken());

    // Counts the children this controller started; a caller tags what it does for one
    // launch with it, so that news of an older child never acts on a newer one.
    quint64 launchGeneration() const { return m_launchGeneration; }
    bool hasProcess() const { return m_process != nullptr; }
    bool isRunning() const { return m_process && m_process->isRunning(); }
    std::optional<pid_t> processIdentifier() const;
    bool hasLogHandle() const { return m_logHandle != nullptr; }

  private:
    void clearHandles(const std::shared_ptr<ChildProcess>& child);

    Timing m_timing;
    std::shared_ptr<ChildProcess> m_process;
    std::shared_ptr<LogHandle> m_logHandle;
    quint64 m_launchGeneration = 0;
};

}  // namespace tavix::desktop
