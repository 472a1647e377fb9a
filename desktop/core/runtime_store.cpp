#include "desktop/core/runtime_store.h"

#include "desktop/core/bundle.h"

#include <QCoreApplication>

namespace tavix::desktop {

QString description(const NamespaceSaveError& error) {
    if (const auto* rule = std::get_if<ClusterNamespaceValidationError>(&error)) return description(*rule);
    return QStringLiteral("Tavix could not save the namespace to %1. Check that the file can be written.")
        .arg(std::get<SettingsWriteError>(error).fileName);
}

std::shared_ptr<QSettings> standardUserDefaults() {
    return std::make_shared<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Tavix"), QStringLiteral("TavixDesktop"));
}

namespace {

// Writes one key through a settings object of its own: a QSettings keeps the first error
// it ever met, so only a fresh one tells whether this write reached the file. A failed
// write is taken back in memory too, so nothing pretends the new value was saved.
std::expected<void, SettingsWriteError> writeDefault(QSettings& defaults, const QString& key,
                                                     const std::optional<QString>& value) {
    QSettings writer(defaults.fileName(), defaults.format());
    const QVariant previous = writer.value(key);
    if (value) {
        writer.setValue(key, *value);
    } else {
        writer.remove(key);
    }
    writer.sync();
    const bool saved = writer.status() == QSettings::NoError;
    if (!saved) {
        if (previous.isValid()) {
            writer.setValue(key, previous);
        } else {
            writer.remove(key);
        }
    }
    defaults.sync();
    if (!saved) return std::unexpected(SettingsWriteError{defaults.fileName()});
    return {};
}

}  // namespace

QString RuntimeStore::stillStartingMessage() {
    return QStringLiteral("Tavix is still starting. Check the runtime log for details.");
}

QString RuntimeStore::unexpectedStopMessage(int status) {
    return QStringLiteral("Tavix stopped unexpectedly with status %1. Check the runtime log for details.")
        .arg(status);
}

QString RuntimeStore::runtimeFilesMessage(const QString& errorDescription) {
    return QStringLiteral("Tavix could not prepare its runtime files: ") + errorDescription;
}

RuntimeStore::RuntimeStore(AppPaths appPaths, std::optional<QString> executableURL,
                           RuntimeHealthClient healthClient,
                           std::unique_ptr<RuntimeProcessController> processController,
                           std::shared_ptr<QSettings> userDefaults,
                           std::optional<RuntimeLaunchConfiguration> launchConfiguration,
                           RuntimeStoreOptions options, QObject* parent)
    : QObject(parent),
      m_appPaths(std::move(appPaths)),
      m_executableURL(std::move(executableURL)),
      m_healthClient(std::move(healthClient)),
      m_processController(std::move(processController)),
      m_userDefaults(std::move(userDefaults)),
      m_options(std::move(options)) {
    if (!m_userDefaults) m_userDefaults = standardUserDefaults();
    m_launchConfiguration = launchConfiguration
                                ? *launchConfiguration
                                : RuntimeLaunchConfiguration::resolve(bundleInfoDictionary(), *m_userDefaults);
    m_namespaceState.configuredNamespace = m_launchConfiguration.effectiveNamespace();
    if (auto prepared = m_appPaths.prepareRuntimeDirectories(); !prepared) {
        m_phase = RuntimePhase::failed(runtimeFilesMessage(prepared.error().description));
    }
    m_canStart = canStart();
    m_restartRequired = namespaceRestartRequired();
}

RuntimeStore::~RuntimeStore() {
    // Wake the sleeping tasks so they notice the store is gone now, not at their next tick.
    if (m_monitoringTask) m_monitoringTask->cancel();
    if (m_startupTask) m_startupTask->cancel();
}

bool RuntimeStore::canStart() const {
    return runtimeAvailable() && !m_ownsRunningProcess &&
           (m_phase.is(RuntimePhase::Kind::stopped) || m_phase.is(RuntimePhase::Kind::failed));
}

void RuntimeStore::start() {
    if (!canStart()) return;
    setPhase(RuntimePhase::starting());
    QPointer<RuntimeStore> self(this);
    // The exit callback belongs to the child this call starts, if it starts one.
    const quint64 launch = m_processController->launchGeneration() + 1;
    auto launched = m_processController->launch(
        m_executableURL, m_appPaths.logFile(), m_appPaths.runtimeWorkingDirectory(),
        m_launchConfiguration.environmentOverrides(), {QString::fromLatin1(kNamespaceVariable)},
        [self, launch](int status) {
            if (self) self->runtimeDidTerminate(status, launch);
        });
    if (!launched) {
        setOwnsRunningProcess(false);
        setPhase(RuntimePhase::failed(description(launched.error())));
        return;
    }
    // Also when the controller still had a running child and started nothing.
    m_terminateAfterStop = false;  // a quit that waited for an older child is superseded
    setOwnsRunningProcess(true);
    RuntimeNamespaceState state = m_namespaceState;
    state.activeNamespace = m_launchConfiguration.effectiveNamespace();
    state.hasActiveRuntime = true;
    setNamespaceState(state);
    cancelStartupTask();
    m_startupTask = CancellationToken();
    startupWait(self, *m_startupTask);
}

QCoro::Task<> RuntimeStore::startupWait(QPointer<RuntimeStore> store, CancellationToken token) {
    for (int attempt = 1; attempt <= kStartupProbeAttempts; ++attempt) {
        if (token.isCancelled() || !store) co_return;
        const RuntimeHealthClient client = store->m_healthClient;
        const auto interval = store->m_options.startupProbeInterval;
        const bool ready = co_await client.isReady(store->m_options.healthURL, token);
        if (token.isCancelled() || !store) co_return;
        if (ready) {
            store->setPhase(RuntimePhase::running());
            co_return;
        }
        // An exit is reported through runtimeDidTerminate; nothing to do here.
        if (!store->m_processController->isRunning()) co_return;
        co_await sleepFor(interval, token);  // cancelled or not, the next look decides
    }
    if (token.isCancelled() || !store) co_return;
    if (store->m_processController->isRunning()) {
        store->setPhase(
            RuntimePhase::failed(stillStartingMessage(), RuntimePhase::Failure::still_starting));
    }
}

void RuntimeStore::runtimeDidTerminate(int status, quint64 launch) {
    if (!isCurrentLaunch(launch)) return;  // a newer child runs; it is not the one that ended
    cancelStartupTask();
    markChildGone();
    if (m_phase.is(RuntimePhase::Kind::stopping) || status == 0) {
        setPhase(RuntimePhase::stopped());
    } else {
        setPhase(RuntimePhase::failed(unexpectedStopMessage(status)));
    }
}

void RuntimeStore::startMonitoring() {
    if (m_monitoringTask) return;
    m_monitoringTask = CancellationToken();
    monitoringLoop(QPointer<RuntimeStore>(this), *m_monitoringTask);
}

QCoro::Task<> RuntimeStore::monitoringLoop(QPointer<RuntimeStore> store, CancellationToken token) {
    while (!token.isCancelled() && store) {
        const auto interval = store->m_options.monitoringInterval;
        co_await store->refreshReadiness();
        if (!store) co_return;
        co_await sleepFor(interval, token);
    }
}

QCoro::Task<> RuntimeStore::refreshReadiness() {
    QPointer<RuntimeStore> self(this);
    const RuntimeHealthClient client = m_healthClient;
    const CancellationToken token = m_monitoringTask.value_or(CancellationToken());
    const bool ready = co_await client.isReady(m_options.healthURL, token);
    if (self) self->applyReadiness(ready);
}

void RuntimeStore::applyReadiness(bool ready) {
    const bool childRunning = m_processController->isRunning();
    setOwnsRunningProcess(childRunning);
    if (!childRunning) markChildGone();
    // A stop is settled by its own task or by the child's exit, never by a tick.
    if (m_phase.is(RuntimePhase::Kind::stopping)) return;
    if (m_phase.is(RuntimePhase::Kind::failed)) {
        // A failure stays in front of the user until they act or the child exits; only
        // "still starting" is answered by the dashboard coming up.
        if (ready && m_phase.failure() == RuntimePhase::Failure::still_starting)
            setPhase(RuntimePhase::running());
        return;
    }
    if (ready) {
        setPhase(RuntimePhase::running());
    } else if (childRunning) {
        setPhase(RuntimePhase::starting());
    } else if (!m_phase.is(RuntimePhase::Kind::stopped)) {
        setPhase(RuntimePhase::stopped());
    }
}

void RuntimeStore::stop() {
    if (!m_ownsRunningProcess || m_phase.is(RuntimePhase::Kind::stopping)) return;
    cancelStartupTask();
    setPhase(RuntimePhase::stopping());
    stopTask(QPointer<RuntimeStore>(this), m_processController->launchGeneration());
}

void RuntimeStore::quit() {
    cancelStartupTask();
    if (!m_ownsRunningProcess) {
        terminateApplication();  // a runtime we did not start keeps running
        return;
    }
    m_terminateAfterStop = true;
    // The child already has its signal: wait for that stop rather than send another.
    if (m_stopInFlight == m_processController->launchGeneration()) return;
    setPhase(RuntimePhase::stopping());
    stopTask(QPointer<RuntimeStore>(this), m_processController->launchGeneration());
}

QCoro::Task<> RuntimeStore::stopTask(QPointer<RuntimeStore> store, quint64 launch) {
    store->m_stopInFlight = launch;
    const auto stopped = co_await store->m_processController->stop();
    if (!store) co_return;
    if (store->m_stopInFlight == launch) store->m_stopInFlight.reset();
    // The user started another child meanwhile: this stop's news is about an older one,
    // and a quit that waited for it gave way to that start.
    if (!store->isCurrentLaunch(launch)) co_return;
    if (!stopped) {
        store->m_terminateAfterStop = false;  // the app stays open beside the child
        store->setPhase(RuntimePhase::failed(description(stopped.error())));
        co_return;
    }
    if (store->m_terminateAfterStop) {
        store->m_terminateAfterStop = false;
        store->terminateApplication();
        co_return;
    }
    store->markChildGone();
    store->setPhase(RuntimePhase::stopped());
}

std::expected<void, NamespaceSaveError> RuntimeStore::setClusterNamespace(const QString& text) {
    if (m_launchConfiguration.isPinned()) return {};
    const auto validated = RuntimeLaunchConfiguration::validateCustomNamespace(text);
    if (!validated) return std::unexpected(validated.error());
    const std::optional<QString>& value = *validated;
    if (auto saved = writeDefault(*m_userDefaults, QString::fromLatin1(kCustomNamespaceKey), value); !saved) {
        return std::unexpected(saved.error());
    }
    setLaunchConfiguration(RuntimeLaunchConfiguration{std::nullopt, value});
    RuntimeNamespaceState state = m_namespaceState;
    state.configuredNamespace = value;
    setNamespaceState(state);
    return {};
}

void RuntimeStore::cancelStartupTask() {
    if (!m_startupTask) return;
    m_startupTask->cancel();
    m_startupTask.reset();
}

void RuntimeStore::markChildGone() {
    setOwnsRunningProcess(false);
    RuntimeNamespaceState state = m_namespaceState;
    state.activeNamespace.reset();
    state.hasActiveRuntime = false;
    setNamespaceState(state);
}

void RuntimeStore::terminateApplication() {
    if (m_options.terminateApplication) {
        m_options.terminateApplication();
    } else {
        QCoreApplication::quit();
    }
}

void RuntimeStore::setPhase(RuntimePhase phase) {
    if (m_phase == phase) return;
    m_phase = std::move(phase);
    emit phaseChanged(m_phase);
    publishDerived();
}

void RuntimeStore::setOwnsRunningProcess(bool owns) {
    if (m_ownsRunningProcess == owns) return;
    m_ownsRunningProcess = owns;
    emit ownsRunningProcessChanged(owns);
    publishDerived();
}

void RuntimeStore::setLaunchConfiguration(RuntimeLaunchConfiguration configuration) {
    if (m_launchConfiguration == configuration) return;
    m_launchConfiguration = std::move(configuration);
    emit launchConfigurationChanged(m_launchConfiguration);
}

void RuntimeStore::setNamespaceState(RuntimeNamespaceState state) {
    if (m_namespaceState == state) return;
    m_namespaceState = std::move(state);
    emit namespaceStateChanged(m_namespaceState);
    publishDerived();
}

void RuntimeStore::publishDerived() {
    if (const bool can = canStart(); can != m_canStart) {
        m_canStart = can;
        emit canStartChanged(can);
    }
    if (const bool required = namespaceRestartRequired(); required != m_restartRequired) {
        m_restartRequired = required;
        emit namespaceRestartRequiredChanged(required);
    }
}

}  // namespace tavix::desktop
