#include "desktop/core/runtime_store.h"

#include "desktop/core/bundle.h"

#include <QCoreApplication>

namespace tavix::desktop {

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
    if (!m_userDefaults) m_userDefaults = std::make_shared<QSettings>();  // the user's own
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
    auto launched = m_processController->launch(
        m_executableURL, m_appPaths.logFile(), m_appPaths.runtimeWorkingDirectory(),
        m_launchConfiguration.environmentOverrides(), {QString::fromLatin1(kNamespaceVariable)},
        [self](int status) {
            if (self) self->runtimeDidTerminate(status);
        });
    if (!launched) {
        setOwnsRunningProcess(false);
        setPhase(RuntimePhase::failed(description(launched.error())));
        return;
    }
    // Also when the controller still had a running child and started nothing.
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
        store->setPhase(RuntimePhase::failed(stillStartingMessage()));
    }
}

void RuntimeStore::runtimeDidTerminate(int status) {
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
    if (ready) {
        setPhase(RuntimePhase::running());
    } else if (childRunning) {
        if (!m_phase.is(RuntimePhase::Kind::starting) && !m_phase.is(RuntimePhase::Kind::stopping)) {
            setPhase(RuntimePhase::starting());
        }
    } else if (m_phase.is(RuntimePhase::Kind::starting) || m_phase.is(RuntimePhase::Kind::running) ||
               m_phase.is(RuntimePhase::Kind::stopping)) {
        setPhase(RuntimePhase::stopped());
    }
}

void RuntimeStore::stop() {
    if (!m_ownsRunningProcess || m_phase.is(RuntimePhase::Kind::stopping)) return;
    cancelStartupTask();
    setPhase(RuntimePhase::stopping());
    stopTask(QPointer<RuntimeStore>(this), false);
}

void RuntimeStore::quit() {
    cancelStartupTask();
    if (!m_ownsRunningProcess) {
        terminateApplication();  // a runtime we did not start keeps running
        return;
    }
    setPhase(RuntimePhase::stopping());
    stopTask(QPointer<RuntimeStore>(this), true);
}

QCoro::Task<> RuntimeStore::stopTask(QPointer<RuntimeStore> store, bool terminateAfter) {
    const auto stopped = co_await store->m_processController->stop();
    if (!store) co_return;
    if (!stopped) {
        store->setPhase(RuntimePhase::failed(description(stopped.error())));
        co_return;
    }
    if (terminateAfter) {
        store->terminateApplication();
        co_return;
    }
    store->markChildGone();
    store->setPhase(RuntimePhase::stopped());
}

std::expected<void, ClusterNamespaceValidationError> RuntimeStore::setClusterNamespace(
    const QString& text) {
    if (m_launchConfiguration.isPinned()) return {};
    const auto validated = RuntimeLaunchConfiguration::validateCustomNamespace(text);
    if (!validated) return std::unexpected(validated.error());
    const std::optional<QString>& value = *validated;
    if (value) {
        m_userDefaults->setValue(QLatin1String(kCustomNamespaceKey), *value);
    } else {
        m_userDefaults->remove(QLatin1String(kCustomNamespaceKey));
    }
    m_userDefaults->sync();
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
