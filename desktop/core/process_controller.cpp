#include "desktop/core/process_controller.h"

#include <QFile>
#include <QPointer>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace tavix::desktop {

QString description(RuntimeProcessError error) {
    switch (error) {
        case RuntimeProcessError::unavailable:
            return QStringLiteral(
                "The bundled Tavix runtime is unavailable. Reinstall Tavix or rebuild the desktop "
                "bundle.");
        case RuntimeProcessError::shutdownTimedOut:
            return QStringLiteral(
                "Tavix did not finish shutting down. Check the runtime log before trying again.");
    }
    return {};
}

QString description(const RuntimeProcessFailure& failure) {
    if (const auto* own = std::get_if<RuntimeProcessError>(&failure)) return description(*own);
    if (const auto* platform = std::get_if<PlatformError>(&failure)) return platform->description;
    return CancellationError::description();
}

void LogHandle::close() {
    if (m_fd < 0) return;
    ::close(m_fd);  // a failed close changes nothing for the child's copy
    m_fd = -1;
}

RuntimeProcessController::RuntimeProcessController(Timing timing, QObject* parent)
    : QObject(parent), m_timing(timing) {}

// Dropping the handles is all: the child keeps running and its watcher collects it.
RuntimeProcessController::~RuntimeProcessController() = default;

std::optional<pid_t> RuntimeProcessController::processIdentifier() const {
    if (!m_process) return std::nullopt;
    return m_process->pid();
}

std::expected<void, RuntimeProcessFailure> RuntimeProcessController::launch(
    const std::optional<QString>& executableURL, const QString& logURL,
    const QString& workingDirectoryURL, const Environment& environmentOverrides,
    const QSet<QString>& environmentRemovals, TerminationHandler onTermination) {
    if (m_process && m_process->isRunning()) return {};
    if (!executableURL) return std::unexpected(RuntimeProcessError::unavailable);

    // O_CREAT: the user may have deleted the log since it was prepared, and a missing log
    // is no reason to refuse a start. O_APPEND: every write of the child, stdout and
    // stderr alike, lands at the end; nothing is ever truncated.
    const int fd = ::open(QFile::encodeName(logURL).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(PlatformError::fromErrno(
            errno, QStringLiteral("Could not open the runtime log %1").arg(logURL)));
    }
    auto logHandle = std::make_shared<LogHandle>(fd);
    if (::lseek(fd, 0, SEEK_END) < 0) {
        return std::unexpected(PlatformError::fromErrno(
            errno, QStringLiteral("Could not open the runtime log %1").arg(logURL)));
    }

    SpawnRequest request;
    request.executable = *executableURL;
    request.workingDirectory = workingDirectoryURL;
    request.environment = RuntimeEnvironment::merging(RuntimeEnvironment::current(),
                                                      environmentOverrides, environmentRemovals);
    request.outputFd = fd;
    std::weak_ptr<LogHandle> weakLog = logHandle;
    auto child = ChildProcess::spawn(
        request, [weakLog, onTermination = std::move(onTermination)](int status) {
            if (auto log = weakLog.lock()) log->close();
            if (onTermination) onTermination(status);
        });
    if (!child) return std::unexpected(child.error());  // logHandle closes on the way out

    m_process = std::move(*child);
    m_logHandle = std::move(logHandle);
    ++m_launchGeneration;
    return {};
}

std::expected<void, RuntimeProcessFailure> RuntimeProcessController::adopt(
    pid_t pid, TerminationHandler onTermination) {
    if (m_process && m_process->isRunning()) return {};
    auto process = ChildProcess::adopt(pid, [onTermination = std::move(onTermination)](int status) {
        if (onTermination) onTermination(status);
    });
    if (!process) return std::unexpected(process.error());
    m_process = std::move(*process);
    m_logHandle.reset();
    ++m_launchGeneration;
    return {};
}

void RuntimeProcessController::clearHandles(const std::shared_ptr<ChildProcess>& child) {
    // A launch made while this stop waited owns newer handles; leave those alone.
    if (m_process != child) return;
    m_process.reset();
    m_logHandle.reset();
}

QCoro::Task<std::expected<void, RuntimeProcessFailure>> RuntimeProcessController::stop(
    CancellationToken token) {
    QPointer<RuntimeProcessController> self(this);
    const std::shared_ptr<ChildProcess> child = m_process;
    if (!child) co_return std::expected<void, RuntimeProcessFailure>();
    if (!child->isRunning()) {
        m_process.reset();  // the exit handler has closed the log handle already
        co_return std::expected<void, RuntimeProcessFailure>();
    }
    child->sendSignal(SIGTERM);
    if (!child->isRunning()) {
        clearHandles(child);
        co_return std::expected<void, RuntimeProcessFailure>();
    }
    const Timing timing = m_timing;
    const auto started = std::chrono::steady_clock::now();
    for (int step = 1; step <= timing.stopPollSteps; ++step) {
        // Deadlines from one start keep the whole wait at steps x interval.
        const bool slept = co_await SleepUntil(started + step * timing.stopPollInterval, token);
        if (!slept || !self) co_return std::unexpected(RuntimeProcessFailure(CancellationError{}));
        if (step == timing.stopPollSteps) break;
        if (!child->isRunning()) {
            self->clearHandles(child);
            co_return std::expected<void, RuntimeProcessFailure>();
        }
    }
    co_return std::unexpected(RuntimeProcessFailure(RuntimeProcessError::shutdownTimedOut));
}

}  // namespace tavix::desktop
