// Whose runtime is running: one this app started, one an earlier run of the app left
// behind (adopted through the record in the state folder), or someone else's answering
// on the dashboard's port. The tick rules as a table first, then the same rules met by
// real runtimes, then the app itself killed and started again.
#include "desktop/core/runtime_record.h"
#include "desktop/core/tests/store_fixture.h"

#include <QFile>
#include <QProcess>

namespace tavix::desktop::testing {
namespace {

QString name(const RuntimePhase& phase) {
    return phase.title() + QStringLiteral(" ") + phase.message();
}

TEST(RuntimeRules, MonitoringTick) {
    const RuntimePhase stopped = RuntimePhase::stopped(), starting = RuntimePhase::starting(),
                       running = RuntimePhase::running(), stopping = RuntimePhase::stopping(),
                       crashed = RuntimePhase::failed(RuntimeStore::unexpectedStopMessage(1)),
                       stuck = RuntimePhase::failed(RuntimeStore::stillStartingMessage(),
                                                    RuntimePhase::Failure::still_starting);
    // own: a runtime of this app runs (started by it, or adopted from its earlier run).
    const struct {
        RuntimePhase phase;
        bool ready, own;
        RuntimePhase after;
        bool foreign;
    } rows[] = {
        // phase      ready  own    after     foreign
        {stopped, false, false, stopped, false},
        {stopped, true, false, running, true},  // someone else's runtime
        {stopped, false, true, starting, false},
        {stopped, true, true, running, false},
        {starting, false, false, stopped, false},
        {starting, true, false, running, true},
        {starting, false, true, starting, false},
        {starting, true, true, running, false},
        {running, false, false, stopped, false},
        {running, true, false, running, true},
        {running, false, true, starting, false},  // its dashboard stopped answering
        {running, true, true, running, false},
        {stopping, false, false, stopping, false},  // a stop settles itself
        {stopping, true, false, stopping, true},
        {stopping, false, true, stopping, false},
        {stopping, true, true, stopping, false},
        {crashed, false, false, crashed, false},  // stays in front of the user
        {crashed, true, false, running, true},    // not ours: shown as such, no Start
        {crashed, false, true, crashed, false},
        {crashed, true, true, crashed, false},  // e.g. a stop timed out: Stop stays
        {stuck, false, true, stuck, false},
        {stuck, true, true, running, false},  // it came up after all
        {stuck, true, false, running, true},
    };
    for (const auto& row : rows) {
        const TickOutcome outcome = afterTick({row.phase, row.ready, row.own});
        EXPECT_EQ(outcome, (TickOutcome{row.after, row.foreign}))
            << name(row.phase).toStdString() << " ready=" << row.ready << " own=" << row.own
            << " -> " << name(outcome.phase).toStdString();
    }
}

TEST(RuntimeRules, ExitNotice) {
    EXPECT_EQ(afterExit(RuntimePhase::stopping(), 15), RuntimePhase::stopped());
    EXPECT_EQ(afterExit(RuntimePhase::running(), 0), RuntimePhase::stopped());
    EXPECT_EQ(afterExit(RuntimePhase::running(), 15),
              RuntimePhase::failed(RuntimeStore::unexpectedStopMessage(15)));
    EXPECT_EQ(afterExit(RuntimePhase::starting(), 1),
              RuntimePhase::failed(RuntimeStore::unexpectedStopMessage(1)));
}

class OwnershipTest : public StoreTest {
  protected:
    QByteArray runtimeLog() const {
        return readFile(dir.filePath("Library/Logs/Tavix/tavix-runtime.log"));
    }
    // A runtime left behind: started by a store that is then dropped, as when the app
    // dies. The next store made on the same folders finds its record.
    qint64 leaveRuntimeBehind(const QString& onTerm = QStringLiteral("echo TERM; exit 0")) {
        makeStore(runtime(onTerm));
        startAndWaitForChild();
        const qint64 pid = children.last();
        store.reset();
        EXPECT_TRUE(processAlive(pid));
        EXPECT_TRUE(QFile::exists(dir.filePath("Library/Tavix/runtime.json")));
        return pid;
    }
};

// The same rules met by real runtimes: none, our own child, or one adopted from an
// earlier store; the dashboard answering or not. Each row then stops what it can, and
// a late exit notice with SIGTERM's status must not turn Stopped into a failure.
TEST_F(OwnershipTest, WhoseRuntimeDecidesWhatTheUserCanDo) {
    enum class Runtime { none, own, adopted };
    const struct {
        Runtime runtime;
        bool ready;
        Kind phase;
        bool owns, canStart, foreign;
    } rows[] = {
        {Runtime::none, false, Kind::stopped, false, true, false},
        {Runtime::none, true, Kind::running, false, false, true},
        {Runtime::own, false, Kind::starting, true, false, false},
        {Runtime::own, true, Kind::running, true, false, false},
        {Runtime::adopted, false, Kind::starting, true, false, false},
        {Runtime::adopted, true, Kind::running, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "runtime=" << static_cast<int>(row.runtime) << " ready=" << row.ready);
        store.reset();
        const qsizetype terms = runtimeLog().count("TERM");
        const bool ready = row.ready;
        dashboardStatus = [](int) { return 503; };
        if (row.runtime == Runtime::adopted) {
            leaveRuntimeBehind();
            makeStore(runtime(QStringLiteral("echo TERM; exit 0")));
            EXPECT_TRUE(store->adoptedRuntime());
        } else {
            makeStore(runtime(QStringLiteral("echo TERM; exit 0")));
            EXPECT_FALSE(store->adoptedRuntime());
            if (row.runtime == Runtime::own) startAndWaitForChild();
        }
        dashboardStatus = [ready](int) { return ready ? 200 : 503; };
        testing::await(store->refreshReadiness());
        EXPECT_TRUE(phaseIs(row.phase)) << name(store->phase()).toStdString();
        EXPECT_EQ(store->ownsRunningProcess(), row.owns);
        EXPECT_EQ(store->canStart(), row.canStart);
        EXPECT_EQ(store->foreignRuntimeRunning(), row.foreign);
        if (!row.owns) {
            store->stop();  // nothing of ours to stop
            EXPECT_FALSE(phaseIs(Kind::stopping));
            continue;
        }
        const quint64 launch = store->processController().launchGeneration();
        store->stop();
        ASSERT_TRUE(waitForPhase(Kind::stopped));
        EXPECT_TRUE(waitUntil([&] { return !processAlive(children.last()); }, 2s));
        EXPECT_EQ(runtimeLog().count("TERM"), terms + 1);  // one signal
        EXPECT_FALSE(QFile::exists(dir.filePath("Library/Tavix/runtime.json")));
        store->runtimeDidTerminate(15, launch);  // the exit's own news, after the stop's
        EXPECT_TRUE(phaseIs(Kind::stopped)) << name(store->phase()).toStdString();
        EXPECT_FALSE(store->ownsRunningProcess());
    }
}

TEST_F(OwnershipTest, SomeoneElsesRuntimeAfterAFailureIsShownAndNotStartedOver) {
    makeStore(writeScript(dir.path(), "Tavix", "exit 1"));
    store->start();
    ASSERT_TRUE(waitForPhase(Kind::failed));
    EXPECT_TRUE(store->canStart());
    dashboardStatus = [](int) { return 200; };  // another runtime holds the port now
    testing::await(store->refreshReadiness());
    EXPECT_TRUE(phaseIs(Kind::running));
    EXPECT_TRUE(store->foreignRuntimeRunning());
    EXPECT_FALSE(store->canStart());
    const quint64 launches = store->processController().launchGeneration();
    store->start();
    EXPECT_EQ(store->processController().launchGeneration(),
              launches);  // nothing launched onto the busy port

    dashboardStatus = [](int) { return 503; };  // it went away: Start is back
    testing::await(store->refreshReadiness());
    EXPECT_TRUE(phaseIs(Kind::stopped));
    EXPECT_FALSE(store->foreignRuntimeRunning());
    EXPECT_TRUE(store->canStart());
}

TEST_F(OwnershipTest, AdoptedRuntimeKeepsItsNamespaceAndItsExitIsNoticed) {
    makeStore(runtime(), RuntimeLaunchConfiguration{std::nullopt, "team-a"});
    startAndWaitForChild();
    const qint64 pid = children.last();
    store.reset();
    makeStore(runtime(), RuntimeLaunchConfiguration{std::nullopt, "team-b"});
    ASSERT_TRUE(store->adoptedRuntime());
    EXPECT_EQ(store->namespaceState().activeNamespace, "team-a");
    EXPECT_TRUE(store->namespaceRestartRequired());
    EXPECT_TRUE(phaseIs(Kind::starting));

    ::kill(static_cast<pid_t>(pid), SIGKILL);  // ends by itself, as far as this store knows
    ASSERT_TRUE(waitForPhase(Kind::stopped));
    EXPECT_FALSE(store->ownsRunningProcess());
    EXPECT_FALSE(store->namespaceRestartRequired());
    EXPECT_FALSE(QFile::exists(store->appPaths().runtimeRecordFile()));
}

TEST_F(OwnershipTest, RecordOfAnotherProcessIsNotAdopted) {
    const qint64 pid = leaveRuntimeBehind();
    auto record = RuntimeRecord::load(dir.filePath("Library/Tavix/runtime.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->process.pid, pid);

    // Same pid, another start time: the pid was reused by someone else.
    RuntimeRecord reused = *record;
    reused.process.startTime += 1;
    ASSERT_TRUE(reused.save(dir.filePath("Library/Tavix/runtime.json")));
    makeStore(runtime());
    EXPECT_FALSE(store->adoptedRuntime());
    EXPECT_FALSE(store->ownsRunningProcess());
    EXPECT_FALSE(QFile::exists(dir.filePath("Library/Tavix/runtime.json")));  // stale: dropped

    // Same process, but it is not the executable that answered back then.
    store.reset();
    RuntimeRecord other = *record;
    other.executable = QStringLiteral("/usr/bin/some-other-program");
    ASSERT_TRUE(other.save(dir.filePath("Library/Tavix/runtime.json")));
    makeStore(runtime());
    EXPECT_FALSE(store->adoptedRuntime());

    // Garbage in the file is no record at all.
    store.reset();
    writeFile(dir.filePath("Library/Tavix/runtime.json"), "{\"pid\": \"1\"");
    makeStore(runtime());
    EXPECT_FALSE(store->adoptedRuntime());
    EXPECT_TRUE(processAlive(pid));  // nothing was signalled along the way
}

#ifdef TAVIX_RUNTIME_DRIVE
// The app (the store as the app wires it, in desktop_runtime_drive) starts a runtime and
// is killed with SIGKILL; started again, it stops that runtime with one SIGTERM.
TEST(AppRestart, KilledAppsRuntimeIsStoppedByTheNextRun) {
    QTemporaryDir dir;
    const QString termLog = dir.filePath("terms");
    const QString runtimePath =
        writeScript(dir.path(), "Tavix",
                    QStringLiteral("trap 'echo TERM >> %1; exit 0' TERM\necho started\n"
                                   "while :; do sleep 0.05; done")
                        .arg(termLog));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_STATE_HOME", dir.filePath("state"));
    env.insert("XDG_DATA_HOME", dir.filePath("data"));
    env.insert("TAVIX_DESKTOP_RUNTIME", runtimePath);

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(TAVIX_RUNTIME_DRIVE, {"--start-only"});
    QByteArray line;  // phase lines come first
    ASSERT_TRUE(waitUntil(
        [&] {
            while (first.canReadLine() && !line.startsWith("pid "))
                line = first.readLine().trimmed();
            return line.startsWith("pid ") || first.state() == QProcess::NotRunning;
        },
        10s));
    ASSERT_TRUE(line.startsWith("pid ")) << line.toStdString();
    const qint64 pid = line.mid(4).toLongLong();
    ASSERT_TRUE(processAlive(pid));
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished(5000));
    EXPECT_EQ(first.exitStatus(), QProcess::CrashExit);
    ASSERT_TRUE(processAlive(pid));  // the runtime outlived the app

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(TAVIX_RUNTIME_DRIVE, {"--stop-left-behind"});
    ASSERT_TRUE(second.waitForFinished(20000));
    const QByteArray output = second.readAllStandardOutput();
    EXPECT_EQ(second.exitCode(), 0)
        << output.toStdString() << second.readAllStandardError().toStdString();
    EXPECT_TRUE(output.contains("adopted pid " + QByteArray::number(pid))) << output.toStdString();
    EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 2s));
    EXPECT_EQ(readFile(termLog), "TERM\n");  // exactly one SIGTERM
    if (processAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}
#endif

}  // namespace
}  // namespace tavix::desktop::testing
