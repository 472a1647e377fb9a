// The store where its tasks, the child's exit and the user's commands cross: stale stops
// and exits, quit during a stop, failures against monitoring ticks, settings that cannot
// be written, and what a long run of launches leaves behind.
#include "desktop/core/tests/store_fixture.h"

#include <QDir>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>

namespace tavix::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Kind;
using testing::processAlive;
using testing::StoreTest;
using testing::waitUntil;
using testing::writeFile;
using testing::writeScript;

int openDescriptors(const QString& process = QStringLiteral("self")) {
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(process))
                                .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                                .size());
}

// The child's exit is noticed at once, while the stop task sleeps until its next look:
// a start in that window must not be undone by the older stop when it wakes.
TEST_F(StoreTest, AStopOrQuitThatWakesLateLeavesANewerStartAlone) {
    for (const bool quitting : {false, true}) {
        SCOPED_TRACE(quitting ? "quit" : "stop");
        makeStore(runtime(QStringLiteral("exit 0")), RuntimeLaunchConfiguration{},
                  RuntimeProcessTiming{600ms, 10});
        startAndWaitForChild();
        const qint64 first = children.last();
        quitting ? store->quit() : store->stop();
        ASSERT_TRUE(waitForPhase(Kind::stopped, 2s));  // from the exit notice, not the stop task
        ASSERT_FALSE(store->ownsRunningProcess());
        const quint64 olderLaunch = store->processController().launchGeneration();

        startAndWaitForChild();
        const qint64 second = children.last();
        ASSERT_NE(first, second);
        testing::spin(800ms);  // the older stop task has woken and finished by now
        EXPECT_TRUE(store->ownsRunningProcess());
        EXPECT_TRUE(phaseIs(Kind::starting));
        EXPECT_TRUE(store->namespaceState().hasActiveRuntime);
        EXPECT_TRUE(processAlive(second));
        EXPECT_EQ(terminations, 0);  // no quit with the new child left behind

        // An exit reported for the older launch changes nothing either.
        store->runtimeDidTerminate(1, olderLaunch);
        EXPECT_TRUE(phaseIs(Kind::starting));
        EXPECT_TRUE(store->ownsRunningProcess());

        store->stop();
        ASSERT_TRUE(waitForPhase(Kind::stopped, 3s));
        EXPECT_TRUE(waitUntil([&] { return !processAlive(second); }, 2s));
        testing::spin(700ms);  // let this stop task finish before the next round
    }
}

TEST_F(StoreTest, QuitWhileStoppingWaitsForThatStopWithoutASecondSignal) {
    makeStore(runtime(QStringLiteral("echo TERM; sleep 0.6; exit 0")));
    startAndWaitForChild();
    store->stop();
    testing::spin(100ms);
    store->quit();
    store->quit();
    EXPECT_TRUE(phaseIs(Kind::stopping));
    ASSERT_TRUE(waitUntil([&] { return terminations == 1; }, 5s));
    EXPECT_FALSE(processAlive(children.first()));
    EXPECT_EQ(log().count("TERM"), 1);
    testing::spin(200ms);
    EXPECT_EQ(terminations, 1);
}

TEST_F(StoreTest, QuitAfterAStopTimedOutSignalsAgainAndStaysOpenIfItTimesOutToo) {
    makeStore(runtime(QStringLiteral("echo TERM")), RuntimeLaunchConfiguration{},
              RuntimeProcessTiming{50ms, 4});
    startAndWaitForChild();
    store->stop();
    ASSERT_TRUE(waitForPhase(Kind::failed));
    store->quit();  // a new stop: one more signal
    EXPECT_TRUE(phaseIs(Kind::stopping));
    ASSERT_TRUE(waitForPhase(Kind::failed));
    EXPECT_TRUE(waitUntil([&] { return log().count("TERM") == 2; }, 2s));
    EXPECT_EQ(terminations, 0);
    EXPECT_TRUE(store->ownsRunningProcess());
}

// A failure is shown until the user acts or the child exits, whatever the dashboard
// says meanwhile; a stop in progress is not undone by a tick either.
TEST_F(StoreTest, TicksNeitherHideAFailureNorEndAStop) {
    const QString timedOut =
        "Tavix did not finish shutting down. Check the runtime log before trying again.";
    for (const int status : {204, 503}) {
        SCOPED_TRACE(status);
        dashboardStatus = [status](int) { return status; };
        makeStore(runtime(QStringLiteral("echo TERM")), RuntimeLaunchConfiguration{},
                  RuntimeProcessTiming{50ms, 4});
        startAndWaitForChild();
        store->stop();
        ASSERT_TRUE(waitUntil(
            [&] { return phaseIs(Kind::failed) && store->phase().message() == timedOut; }, 3s));
        store->startMonitoring();
        const int probes = dashboard->requestCount();
        ASSERT_TRUE(waitUntil([&] { return dashboard->requestCount() >= probes + 4; }, 3s));
        EXPECT_EQ(store->phase(), RuntimePhase::failed(timedOut));
        EXPECT_TRUE(store->ownsRunningProcess());  // so the panel offers Stop again
        EXPECT_FALSE(store->canStart());

        ::kill(static_cast<pid_t>(children.last()), SIGKILL);  // the child exits: news at last
        ASSERT_TRUE(waitUntil([&] { return !store->ownsRunningProcess(); }, 3s));
        EXPECT_EQ(store->phase().message(),
                  "Tavix stopped unexpectedly with status 9. Check the runtime log for details.");
    }

    dashboardStatus = [](int) { return 204; };
    makeStore(runtime(QStringLiteral("sleep 1; exit 0")));
    store->startMonitoring();
    startAndWaitForChild();
    ASSERT_TRUE(waitForPhase(Kind::running));
    history.clear();
    store->stop();
    testing::spin(700ms);  // several ready ticks while the child takes its time
    EXPECT_TRUE(phaseIs(Kind::stopping));
    ASSERT_TRUE(waitUntil([&] { return !store->ownsRunningProcess(); }, 3s));
    EXPECT_EQ(history.first(), Kind::stopping);
    EXPECT_EQ(history.at(1), Kind::stopped);
}

TEST_F(StoreTest, ASaveThatCannotBeWrittenIsReportedAndChangesNothing) {
    writeFile(dir.filePath("blocker"), "a file where the settings folder should be");
    defaults = std::make_shared<QSettings>(dir.filePath("blocker/Tavix/TavixDesktop.conf"),
                                           QSettings::IniFormat);
    makeStore(runtime());
    const auto saved = store->setClusterNamespace("team-b");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), NamespaceSaveError(SettingsWriteError{defaults->fileName()}));
    EXPECT_EQ(description(saved.error()),
              QStringLiteral(
                  "Tavix could not save the namespace to %1. Check that the file can be written.")
                  .arg(defaults->fileName()));
    EXPECT_EQ(store->launchConfiguration(), RuntimeLaunchConfiguration{});
    EXPECT_EQ(store->namespaceState().configuredNamespace, std::nullopt);
    EXPECT_FALSE(defaults->contains(kCustomNamespaceKey));

    // A healthy file takes the same save, and a second store reads it back.
    defaults = std::make_shared<QSettings>(dir.filePath("ok/Tavix/TavixDesktop.conf"),
                                           QSettings::IniFormat);
    makeStore(runtime());
    ASSERT_TRUE(store->setClusterNamespace("team-b"));
    QSettings reread(dir.filePath("ok/Tavix/TavixDesktop.conf"), QSettings::IniFormat);
    EXPECT_EQ(reread.value(kCustomNamespaceKey).toString(), "team-b");

    // The app's own settings live in a named place, never "Unknown Organization".
    const QString standard = standardUserDefaults()->fileName();
    EXPECT_EQ(standard, QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                            "/Tavix/TavixDesktop.conf");
}

TEST_F(StoreTest, TwoHundredLaunchesLeaveNoDescriptorsAndTheChildGetsOnlyThree) {
    // Odd rounds exit by themselves, even rounds are stopped; the child becomes `sleep`
    // so what it holds is what we gave it, not the shell's own script handle.
    const QString mode = dir.filePath("mode");
    makeStore(writeScript(
        dir.path(), "Tavix",
        QStringLiteral("read m < '%1'; [ \"$m\" = exit ] && exit 0; exec sleep 30").arg(mode)));
    int before = -1;
    for (int round = 0; round < 200; ++round) {
        // Counted after two warm-up rounds: the first probes open the HTTP session's
        // own handles once for the life of the process.
        if (round == 2) {
            // At rest: the fewest seen over half a second, once in-flight probes closed.
            before = openDescriptors();
            for (int i = 0; i < 10; ++i) {
                testing::spin(50ms);
                before = std::min(before, openDescriptors());
            }
        }
        const bool exits = round % 2 == 1;
        writeFile(mode, exits ? "exit\n" : "run\n");
        store->start();
        ASSERT_TRUE(store->ownsRunningProcess()) << round;
        if (exits) {
            ASSERT_TRUE(waitUntil([&] { return phaseIs(Kind::stopped); }, 3s)) << round;
            continue;
        }
        const QString pid = QString::number(*store->processController().processIdentifier());
        ASSERT_TRUE(waitUntil(
            [&] { return testing::readFile("/proc/" + pid + "/comm") == "sleep\n"; }, 3s));
        if (round == 0) {
            // stdin, stdout, stderr. Waited for: the new name shows a moment before exec
            // has closed the shell's close-on-exec handles, and a handle we leaked
            // would stay for good.
            EXPECT_TRUE(waitUntil([&] { return openDescriptors(pid) == 3; }, 3s))
                << openDescriptors(pid);
        }
        store->stop();
        ASSERT_TRUE(waitUntil([&] { return phaseIs(Kind::stopped); }, 3s)) << round;
    }
    // Back to where it was once the last watchers and replies are deleted; a leak of one
    // handle per launch would leave a hundred or more.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= before; }, 3s))
        << openDescriptors() << " vs " << before;
}

}  // namespace
}  // namespace tavix::desktop
