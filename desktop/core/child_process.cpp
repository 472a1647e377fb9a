#include "desktop/core/child_process.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <vector>

namespace tavix::desktop {

namespace {

// How often a kernel without pidfd is asked whether the child has exited.
constexpr auto kExitPollInterval = std::chrono::milliseconds(100);

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// posix_spawn's attributes and file actions with RAII, so every exit path frees them.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

std::expected<std::shared_ptr<ChildProcess>, PlatformError> ChildProcess::spawn(
    const SpawnRequest& request, ExitHandler onExit) {
    SpawnSetup setup;
    // The child starts with default signal handling and nothing blocked, whatever this
    // process has set up for itself (Qt and test runners ignore or block some).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    // Its own session: a Ctrl-C or a hang-up meant for the terminal that started the app
    // must not reach the runtime, which only ever stops on our SIGTERM.
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

    int output = request.outputFd;
    int lifted = -1;
    if (output >= 0 && output <= STDERR_FILENO) {  // would be clobbered by the redirections
        lifted = ::fcntl(output, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (lifted < 0)
            return std::unexpected(
                PlatformError::fromErrno(errno, QStringLiteral("Could not start the runtime")));
        output = lifted;
    }
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output, STDERR_FILENO);
    const QByteArray directory = QFile::encodeName(request.workingDirectory);
    posix_spawn_file_actions_addchdir_np(&setup.actions, directory.constData());
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    const QByteArray executable = QFile::encodeName(request.executable);
    char* argv[] = {const_cast<char*>(executable.constData()), nullptr};
    std::vector<QByteArray> entries;
    entries.reserve(request.environment.size());
    for (auto it = request.environment.cbegin(); it != request.environment.cend(); ++it) {
        entries.push_back(it.key().toLocal8Bit() + '=' + it.value().toLocal8Bit());
    }
    std::vector<char*> envp;
    for (QByteArray& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // posix_spawn reports a missing working folder with the same ENOENT as a missing
    // program: look first, so the message names the path that is really at fault.
    if (const QFileInfo folder(request.workingDirectory);
        !folder.isDir() || ::access(directory.constData(), X_OK) != 0) {
        const int code = !folder.exists() ? ENOENT : !folder.isDir() ? ENOTDIR : EACCES;
        if (lifted >= 0) ::close(lifted);
        return std::unexpected(PlatformError::fromErrno(
            code,
            QStringLiteral("Could not enter the runtime folder %1").arg(request.workingDirectory)));
    }

    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, executable.constData(), &setup.actions,
                                     &setup.attributes, argv, envp.data());
    if (lifted >= 0) ::close(lifted);
    if (failed != 0) {
        return std::unexpected(PlatformError::fromErrno(
            failed, QStringLiteral("Could not start %1").arg(request.executable)));
    }
    // A child that already exited is a zombie until collected, so this cannot miss it.
    const int pidfd = openPidfd(pid);
    std::shared_ptr<ChildProcess> child(new ChildProcess(pid, pidfd, std::move(onExit)));
    child->watch(child);
    return child;
}

std::expected<std::shared_ptr<ChildProcess>, PlatformError> ChildProcess::adopt(
    pid_t pid, ExitHandler onExit) {
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        return std::unexpected(PlatformError::fromErrno(
            errno, QStringLiteral("Could not watch the runtime process %1").arg(pid)));
    }
    std::shared_ptr<ChildProcess> process(new ChildProcess(pid, pidfd, std::move(onExit)));
    process->m_adopted = true;
    process->watch(process);
    return process;
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, ExitHandler onExit)
    : m_pid(pid), m_pidfd(pidfd), m_onExit(std::move(onExit)) {}

ChildProcess::~ChildProcess() {
    if (m_pidfd >= 0) ::close(m_pidfd);
}

void ChildProcess::watch(std::shared_ptr<ChildProcess> self) {
    m_keepAlive = std::move(self);
    if (m_pidfd >= 0) {
        m_notifier = std::make_unique<QSocketNotifier>(m_pidfd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                         [this] { collect(); });
    } else {
        m_poll = std::make_unique<QTimer>();
        QObject::connect(m_poll.get(), &QTimer::timeout, m_poll.get(), [this] {
            if (!isRunning()) collect();
        });
        m_poll->start(kExitPollInterval);
    }
}

bool ChildProcess::isRunning() const {
    if (m_status) return false;
    if (m_adopted) {
        // Not our child: its pidfd turns readable once it has exited.
        pollfd look{m_pidfd, POLLIN, 0};
        return ::poll(&look, 1, 0) == 0;
    }
    // Look without collecting: the exit is collected (and reported) by the watcher only.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;  // ECHILD: someone else collected it
    }
    return info.si_pid != m_pid;
}

bool ChildProcess::sendSignal(int signal) {
    if (m_status) return false;
#ifdef SYS_pidfd_send_signal
    if (m_adopted) return ::syscall(SYS_pidfd_send_signal, m_pidfd, signal, nullptr, 0) == 0;
#endif
    return ::kill(m_pid, signal) == 0;
}

void ChildProcess::collect() {
    if (m_status) return;
    if (m_adopted) {
        if (isRunning()) return;
        m_status = 0;  // its parent collects it; how it ended is not ours to know
    }
    int raw = 0;
    if (!m_adopted) {
        const pid_t reaped = ::waitpid(m_pid, &raw, WNOHANG);
        if (reaped == 0) return;  // not exited yet
        if (reaped == m_pid) {
            m_status = WIFSIGNALED(raw) ? WTERMSIG(raw) : WEXITSTATUS(raw);
        } else {
            m_status = -1;  // collected elsewhere: the status is lost
        }
    }
    // The notifier or timer is inside its own signal: let the event loop delete it.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier.release()->deleteLater();
    }
    if (m_poll) {
        m_poll->stop();
        m_poll.release()->deleteLater();
    }
    if (m_onExit) {
        auto onExit = std::move(m_onExit);
        onExit(*m_status);
    }
    m_keepAlive.reset();  // may destroy *this; nothing below touches it
}

}  // namespace tavix::desktop
