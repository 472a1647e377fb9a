// desktop_runtime_drive: the desktop's runtime store against the real node runtime, as
// the tray app wires it (the user's paths, the runtime the app would resolve, the real
// health probe of http://127.0.0.1:52415/node_id, the real process controller). It
// presses Start, waits for "Ready", presses Stop and waits for "Stopped", printing each
// phase the store reports with the milliseconds since Start.
//
// Started by tests/python/test_runtime_desktop.py inside a network namespace of its own
// (the runtime's mDNS must not leave the test). Exit status 0 when the whole round
// trip happened, 1 otherwise.
//
//     desktop_runtime_drive [--namespace NAME]
//
// Two more uses, for the test of an app killed and started again:
//     --start-only        presses Start, prints "pid N" and runs until killed
//     --stop-left-behind  prints "adopted pid N" when it took over a runtime an
//                         earlier run left, presses Stop and waits for "Stopped"

#include "desktop/core/bundle.h"
#include "desktop/core/runtime_store.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

using namespace tavix::desktop;
using namespace std::chrono_literals;

namespace {

// The store probes 30 times a second apart; a little more covers the last probe.
constexpr auto kReadyTimeout = 35s;
// The controller waits 10 s for the child after its SIGTERM; the store reports after.
constexpr auto kStopTimeout = 12s;

bool waitFor(RuntimeStore& store, RuntimePhase::Kind kind, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!store.phase().is(kind) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return store.phase().is(kind);
}

// The phase turns Stopped on the runtime's exit news, which may come a moment before the
// stop task's own poll sees it: let that task finish too, so nothing is left suspended
// when the program ends.
bool stopSettled(RuntimeStore& store) {
    QDeadlineTimer deadline(1s);
    while (store.processController().hasProcess() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return !store.processController().hasProcess();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::optional<QString> clusterNamespace;
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == "--namespace") clusterNamespace = args[2];
    const bool startOnly = args.size() == 2 && args[1] == "--start-only";
    const bool stopLeftBehind = args.size() == 2 && args[1] == "--stop-left-behind";

    QTemporaryDir settingsDir;
    auto defaults =
        std::make_shared<QSettings>(settingsDir.filePath("defaults.ini"), QSettings::IniFormat);
    const auto executable = resolveRuntimeExecutable();
    if (!executable) {
        std::fprintf(stderr, "no runtime executable (set %s)\n", kRuntimeOverrideVariable);
        return 1;
    }
    RuntimeStore store(AppPaths(), executable, RuntimeHealthClient(),
                       std::make_unique<RuntimeProcessController>(), defaults,
                       RuntimeLaunchConfiguration{std::nullopt, clusterNamespace});
    QElapsedTimer clock;
    QObject::connect(&store, &RuntimeStore::phaseChanged, [&](const RuntimePhase& phase) {
        std::printf("%lld %s%s%s\n", static_cast<long long>(clock.elapsed()),
                    qPrintable(phase.title()), phase.message().isEmpty() ? "" : ": ",
                    qPrintable(phase.message()));
        std::fflush(stdout);
    });
    if (startOnly) {
        store.start();
        const auto pid = store.processController().processIdentifier();
        if (!pid) return 1;
        std::printf("pid %lld\n", static_cast<long long>(*pid));
        std::fflush(stdout);
        return app.exec();  // until killed
    }
    if (stopLeftBehind) {
        const auto pid = store.processController().processIdentifier();
        if (!store.adoptedRuntime() || !pid) {
            std::fprintf(stderr, "nothing adopted\n");
            return 1;
        }
        std::printf("adopted pid %lld\n", static_cast<long long>(*pid));
        store.stop();
        const bool stopped =
            waitFor(store, RuntimePhase::Kind::stopped, kStopTimeout) && stopSettled(store);
        return stopped && !store.ownsRunningProcess() ? 0 : 1;
    }
    std::printf("log %s\n", qPrintable(store.appPaths().logFile()));
    clock.start();
    store.start();
    if (!waitFor(store, RuntimePhase::Kind::running, kReadyTimeout)) {
        std::fprintf(stderr, "not ready: %s\n", qPrintable(store.phase().title()));
        store.stop();
        waitFor(store, RuntimePhase::Kind::stopped, kStopTimeout);
        return 1;
    }
    const auto pid = store.processController().processIdentifier();
    std::printf("pid %lld\n", pid ? static_cast<long long>(*pid) : -1LL);
    store.stop();
    if (!waitFor(store, RuntimePhase::Kind::stopped, kStopTimeout)) {
        std::fprintf(stderr, "not stopped: %s\n", qPrintable(store.phase().title()));
        return 1;
    }
    return store.ownsRunningProcess() || !stopSettled(store) ? 1 : 0;
}
