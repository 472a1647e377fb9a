#pragma once
// One child process started without QProcess, whose destructor would kill it: the child
// must outlive whoever started it. The exit is watched through a pidfd on the main
// thread's event loop; the watcher keeps itself alive until the exit is collected, so
// no zombie is left behind even when every owner is gone. The child leads a session of
// its own, apart from the app's terminal and process group.

#include "desktop/core/launch_configuration.h"
#include "desktop/core/platform_error.h"

#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <sys/types.h>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tavix::desktop {

struct SpawnRequest {
    QString executable;
    QString workingDirectory;
    Environment environment;
    int outputFd = -1;  // becomes the child's stdout and stderr
};

class ChildProcess {
  public:
    using ExitHandler = std::function<void(int status)>;

    // Starts the child; `onExit` runs on the main thread once it has exited, with its
    // exit code, or the signal number when a signal ended it.
    static std::expected<std::shared_ptr<ChildProcess>, PlatformError> spawn(
        const SpawnRequest& request, ExitHandler onExit);

    // Watches a process this one did not start (a runtime an earlier run of the app
    // left behind). Its exit cannot be collected here, so `onExit` gets 0: nothing is
    // known of how it ended. Needs pidfd (the signal then cannot reach a reused pid).
    static std::expected<std::shared_ptr<ChildProcess>, PlatformError> adopt(pid_t pid,
                                                                             ExitHandler onExit);

    ~ChildProcess();  // never signals the child
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool isRunning() const;
    std::optional<int> terminationStatus() const { return m_status; }
    // Sends `signal` if the child has not been collected yet (its pid cannot be reused).
    bool sendSignal(int signal);

  private:
    ChildProcess(pid_t pid, int pidfd, ExitHandler onExit);
    void watch(std::shared_ptr<ChildProcess> self);
    void collect();

    pid_t m_pid;
    int m_pidfd;
    ExitHandler m_onExit;
    std::optional<int> m_status;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_poll;  // only when the kernel has no pidfd
    std::shared_ptr<ChildProcess> m_keepAlive;
    bool m_adopted = false;
};

}  // namespace tavix::desktop
