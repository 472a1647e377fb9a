#pragma once
// The one owner of the runtime's lifecycle: the phase the user sees, whether the running
// child is ours, the user's commands, the wait for a fresh runtime to answer and the
// dashboard watch. Main thread only; every task it starts holds it weakly and ends
// quietly once it is gone.

#include "desktop/core/app_paths.h"
#include "desktop/core/async.h"
#include "desktop/core/health_client.h"
#include "desktop/core/launch_configuration.h"
#include "desktop/core/process_controller.h"
#include "desktop/core/runtime_phase.h"
#include "desktop/core/runtime_record.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tavix::desktop {

// Probes after a launch before the runtime is reported as stuck.
inline constexpr int kStartupProbeAttempts = 30;

// The settings file could not be written; the saved value stays what it was.
struct SettingsWriteError {
    QString fileName;
    bool operator==(const SettingsWriteError&) const = default;
};
using NamespaceSaveError = std::variant<ClusterNamespaceValidationError, SettingsWriteError>;
QString description(const NamespaceSaveError& error);

// The user's own settings: ~/.config/Tavix/TavixDesktop.conf (XDG_CONFIG_HOME honoured),
// named here so it never depends on the application object's names.
std::shared_ptr<QSettings> standardUserDefaults();

struct RuntimeStoreOptions {
    QUrl healthURL = AppPaths::healthURL();
    std::chrono::milliseconds startupProbeInterval{1000};
    std::chrono::milliseconds monitoringInterval{2000};
    // Ends the application; empty means QCoreApplication::quit().
    std::function<void()> terminateApplication;
};

// The rules of one monitoring tick, apart from the store so they can be read (and
// tested) as a table. `ownChild`: a runtime of this app runs, started by it or adopted
// from an earlier run of it.
struct TickInput {
    RuntimePhase phase;
    bool ready = false;
    bool ownChild = false;
};
struct TickOutcome {
    RuntimePhase phase;
    // The dashboard answers but no runtime of ours runs: someone else's runtime holds the
    // port, and a start of ours would only die on it.
    bool foreignRuntime = false;
    bool operator==(const TickOutcome&) const = default;
};
TickOutcome afterTick(const TickInput& input);

// The phase once the runtime's exit is reported with `status` (0 for an adopted
// runtime, whose status is not ours to know).
RuntimePhase afterExit(const RuntimePhase& phase, int status);

class RuntimeStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(tavix::desktop::RuntimePhase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(bool ownsRunningProcess READ ownsRunningProcess NOTIFY ownsRunningProcessChanged)
    Q_PROPERTY(tavix::desktop::RuntimeLaunchConfiguration launchConfiguration READ
                   launchConfiguration NOTIFY launchConfigurationChanged)
    Q_PROPERTY(tavix::desktop::RuntimeNamespaceState namespaceState READ namespaceState NOTIFY
                   namespaceStateChanged)
    Q_PROPERTY(bool runtimeAvailable READ runtimeAvailable CONSTANT)
    Q_PROPERTY(bool canStart READ canStart NOTIFY canStartChanged)
    Q_PROPERTY(
        bool foreignRuntimeRunning READ foreignRuntimeRunning NOTIFY foreignRuntimeRunningChanged)
    Q_PROPERTY(bool namespaceRestartRequired READ namespaceRestartRequired NOTIFY
                   namespaceRestartRequiredChanged)

  public:
    static QString stillStartingMessage();
    static QString unexpectedStopMessage(int status);
    static QString runtimeFilesMessage(const QString& errorDescription);

    // With no configuration the build's Info.json and `userDefaults` decide the namespace;
    // no `userDefaults` means the user's standard settings.
    RuntimeStore(AppPaths appPaths, std::optional<QString> executableURL,
                 RuntimeHealthClient healthClient,
                 std::unique_ptr<RuntimeProcessController> processController,
                 std::shared_ptr<QSettings> userDefaults,
                 std::optional<RuntimeLaunchConfiguration> launchConfiguration = std::nullopt,
                 RuntimeStoreOptions options = {}, QObject* parent = nullptr);
    ~RuntimeStore() override;

    const RuntimePhase& phase() const { return m_phase; }
    bool ownsRunningProcess() const { return m_ownsRunningProcess; }
    const RuntimeLaunchConfiguration& launchConfiguration() const { return m_launchConfiguration; }
    const RuntimeNamespaceState& namespaceState() const { return m_namespaceState; }
    bool runtimeAvailable() const { return m_executableURL.has_value(); }
    bool canStart() const;
    bool foreignRuntimeRunning() const { return m_foreignRuntime; }
    // The runtime this store runs was left by an earlier run of the app and taken over.
    bool adoptedRuntime() const { return m_adopted; }
    bool namespaceRestartRequired() const { return m_namespaceState.restartRequired(); }

    const AppPaths& appPaths() const { return m_appPaths; }
    const std::optional<QString>& executableURL() const { return m_executableURL; }
    RuntimeProcessController& processController() const { return *m_processController; }

    void start();
    void stop();
    void quit();
    void startMonitoring();
    std::expected<void, NamespaceSaveError> setClusterNamespace(const QString& text);

    // Internal steps, public so tests can drive them: the controller's exit callback for
    // the child of one launch (news of an older launch changes nothing), and one
    // monitoring tick.
    void runtimeDidTerminate(int status, quint64 launch);
    QCoro::Task<> refreshReadiness();

  signals:
    void phaseChanged(const tavix::desktop::RuntimePhase& phase);
    void ownsRunningProcessChanged(bool owns);
    void launchConfigurationChanged(
        const tavix::desktop::RuntimeLaunchConfiguration& configuration);
    void namespaceStateChanged(const tavix::desktop::RuntimeNamespaceState& state);
    void canStartChanged(bool canStart);
    void foreignRuntimeRunningChanged(bool running);
    void namespaceRestartRequiredChanged(bool required);

  private:
    static QCoro::Task<> startupWait(QPointer<RuntimeStore> store, CancellationToken token);
    static QCoro::Task<> monitoringLoop(QPointer<RuntimeStore> store, CancellationToken token);
    static QCoro::Task<> stopTask(QPointer<RuntimeStore> store, quint64 launch);
    bool isCurrentLaunch(quint64 launch) const {
        return m_processController->launchGeneration() == launch;
    }

    void applyReadiness(bool ready);
    void adoptLeftBehindRuntime();
    void recordLaunch();
    void noteRuntimeExecutable();
    void forgetRecord();
    void setForeignRuntime(bool foreign);
    void cancelStartupTask();
    void markChildGone();
    void terminateApplication();

    // Setters notify only on a real change, then re-derive the computed properties.
    void setPhase(RuntimePhase phase);
    void setOwnsRunningProcess(bool owns);
    void setLaunchConfiguration(RuntimeLaunchConfiguration configuration);
    void setNamespaceState(RuntimeNamespaceState state);
    void publishDerived();

    AppPaths m_appPaths;
    std::optional<QString> m_executableURL;
    RuntimeHealthClient m_healthClient;
    std::unique_ptr<RuntimeProcessController> m_processController;
    std::shared_ptr<QSettings> m_userDefaults;
    RuntimeStoreOptions m_options;

    RuntimePhase m_phase = RuntimePhase::stopped();
    bool m_ownsRunningProcess = false;
    RuntimeLaunchConfiguration m_launchConfiguration;
    RuntimeNamespaceState m_namespaceState;
    bool m_canStart = false;
    bool m_restartRequired = false;

    std::optional<CancellationToken> m_monitoringTask;
    std::optional<CancellationToken> m_startupTask;
    // The launch whose child a stop task is stopping, while one runs: a quit meanwhile
    // waits for it instead of sending a second signal.
    std::optional<quint64> m_stopInFlight;
    bool m_terminateAfterStop = false;
    // A stop reported this launch's runtime gone; its exit news may still arrive.
    std::optional<quint64> m_settledLaunch;
    bool m_foreignRuntime = false;
    bool m_adopted = false;
    std::optional<RuntimeRecord> m_record;  // what the record file says, while it exists
};

}  // namespace tavix::desktop
