#include "desktop/core/runtime_store.h"

#include "desktop/core/bundle.h"

#include <QCoreApplication>

namespace tavix::desktop {

QString description(const NamespaceSaveError& error) {
    if (const auto* rule = std::get_if<ClusterNamespaceValidationError>(&error))
        return description(*rule);
    return QStringLiteral(
               "Tavix could not save the namespace to %1. Check that the file can be written.")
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

TickOutcome afterTick(const TickInput& input) {
    using Kind = RuntimePhase::Kind;
    const RuntimePhase& phase = input.phase;
    TickOutcome out{phase, input.ready && !input.ownChild};
    // A stop is settled by its own task or by the runtime's exit, never by a tick.
    if (phase.is(Kind::stopping)) return out;
    if (phase.is(Kind::failed)) {
        // A failure about our own runtime stays in front of the user until they act or it
        // exits; only "still starting" is answered by its dashboard coming up. A
        // dashboard answering with none of ours running is someone else's runtime: that
        // is what the user needs to see, not an old failure with Start offered.
        if (input.ready &&
            (!input.ownChild || phase.failure() == RuntimePhase::Failure::still_starting))
            out.phase = RuntimePhase::running();
        return out;
    }
    if (input.ready) {
        out.phase = RuntimePhase::running();
    } else if (input.ownChild) {
        out.phase = RuntimePhase::starting();
    } else {
        out.phase = RuntimePhase::stopped();
    }
    return out;
}

RuntimePhase afterExit(const RuntimePhase& phase, int status) {
    if (phase.is(RuntimePhase::Kind::stopping) || status == 0) return RuntimePhase::stopped();
    return RuntimePhase::failed(RuntimeStore::unexpectedStopMessage(status));
}

QString RuntimeStore::stillStartingMessage() {
    return QStringLiteral("Tavix is still starting. Check the runtime log for details.");
}

QString RuntimeStore::unexpectedStopMessage(int status) {
    return QStringLiteral(
               "Tavix stopped unexpectedly with status %1. Check the runtime log for details.")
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
    m_launchConfiguration = launchConfiguration ? *launchConfiguration
                                                : RuntimeLaunchConfiguration::resolve(
                                                      bundleInfoDictionary(), *m_userDefaults);
    m_namespaceState.configuredNamespace = m_launchConfiguration.effectiveNamespace();
    if (auto prepared = m_appPaths.prepareRuntimeDirectories(); !prepared) {
        m_phase = RuntimePhase::failed(runtimeFilesMessage(prepared.error().description));
    }
    adoptLeftBehindRuntime();
    m_canStart = canStart();
    m_restartRequired = namespaceRestartRequired();
}

void RuntimeStore::adoptLeftBehindRuntime() {
    const QString file = m_appPaths.runtimeRecordFile();
    auto record = RuntimeRecord::load(file);
    if (!record) {
        RuntimeRecord::remove(file);  // unreadable, or nothing there
        return;
    }
    if (!record->stillRunning()) {
        RuntimeRecord::remove(
            file);  // it ended while no app watched, or the pid is someone else's now
        return;
    }
    QPointer<RuntimeStore> self(this);
    const quint64 launch = m_processController->launchGeneration() + 1;
    const auto adopted =
        m_processController->adopt(record->process.pid, [self, launch](int status) {
            if (self) self->runtimeDidTerminate(status, launch);
        });
    if (!adopted) return;  // the record stays: a later run may manage
    m_record = record;
    m_adopted = true;
    m_ownsRunningProcess = true;
    m_namespaceState.activeNamespace = record->activeNamespace;
    m_namespaceState.hasActiveRuntime = true;
    // Whether it answers is for the probes to say, as after a start of our own.
    if (!m_phase.is(RuntimePhase::Kind::failed)) m_phase = RuntimePhase::starting();
    m_startupTask = CancellationToken();
    startupWait(self, *m_startupTask);
}

void RuntimeStore::recordLaunch() {
    const auto pid = m_processController->processIdentifier();
    const auto identity = pid ? ProcessIdentity::of(*pid) : std::nullopt;
    if (!identity) return;  // gone already: its exit news is on the way
    RuntimeRecord record{*identity, QString(), m_launchConfiguration.effectiveNamespace()};
    // Without the note a later run could not stop this runtime; the runtime itself is
    // fine, so a failed write changes nothing else.
    if (record.save(m_appPaths.runtimeRecordFile())) m_record = record;
}

void RuntimeStore::noteRuntimeExecutable() {
    if (!m_record || !m_record->executable.isEmpty() || !m_processController->isRunning()) return;
    const auto executable = ProcessIdentity::executableOf(m_record->process.pid);
    if (!executable) return;
    RuntimeRecord record = *m_record;
    record.executable = *executable;
    if (record.save(m_appPaths.runtimeRecordFile())) m_record = record;
}

void RuntimeStore::forgetRecord() {
    m_adopted = false;
    if (!m_record) return;
    m_record.reset();
    RuntimeRecord::remove(m_appPaths.runtimeRecordFile());
}

RuntimeStore::~RuntimeStore() {
    // Wake the sleeping tasks so they notice the store is gone now, not at their next tick.
    if (m_monitoringTask) m_monitoringTask->cancel();
    if (m_startupTask) m_startupTask->cancel();
}

bool RuntimeStore::canStart() const {
    return runtimeAvailable() && !m_ownsRunningProcess && !m_foreignRuntime &&
           (m_phase.is(RuntimePhase::Kind::stopped) || m_phase.is(RuntimePhase::Kind::failed));
}

void RuntimeStore::start() {
    if (!canStart()) return;
    setPhase(RuntimePhase::starting());
    // Again before every start: the user may have removed the log or the working folder
    // since the app came up, and a start should simply make them anew.
    if (auto prepared = m_appPaths.prepareRuntimeDirectories(); !prepared) {
        setOwnsRunningProcess(false);
        setPhase(RuntimePhase::failed(runtimeFilesMessage(prepared.error().description)));
        return;
    }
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
    if (m_processController->launchGeneration() == launch) {
        m_adopted = false;
        recordLaunch();
    }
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
            store->noteRuntimeExecutable();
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
    // A stop (or an earlier notice) already reported this runtime gone; its exit news
    // (SIGTERM's status 15) arriving after that tells nothing new.
    if (m_settledLaunch == launch) return;
    m_settledLaunch = launch;
    cancelStartupTask();
    markChildGone();
    setPhase(afterExit(m_phase, status));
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
    if (ready && childRunning) noteRuntimeExecutable();
    const TickOutcome outcome = afterTick({m_phase, ready, childRunning});
    setForeignRuntime(outcome.foreignRuntime);
    setPhase(outcome.phase);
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
    store->m_settledLaunch = launch;
    if (store->m_terminateAfterStop) {
        store->m_terminateAfterStop = false;
        store->forgetRecord();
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
    if (auto saved = writeDefault(*m_userDefaults, QString::fromLatin1(kCustomNamespaceKey), value);
        !saved) {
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
    forgetRecord();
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

void RuntimeStore::setForeignRuntime(bool foreign) {
    if (m_foreignRuntime == foreign) return;
    m_foreignRuntime = foreign;
    emit foreignRuntimeRunningChanged(foreign);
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
