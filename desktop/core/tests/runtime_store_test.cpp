// The store's lifecycle with real children (shell scripts) and a real local dashboard.
#include "desktop/core/bundle.h"
#include "desktop/core/tests/store_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <csignal>

namespace tavix::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Kind;
using testing::processAlive;
using testing::readFile;
using testing::StoreTest;
using testing::waitUntil;
using testing::writeFile;
using testing::writeScript;

TEST_F(StoreTest, ReadyOnTheThirdProbeThenStopped) {
    dashboardStatus = [](int index) { return index < 3 ? 503 : 204; };
    options.startupProbeInterval = 1000ms;  // the real pace
    makeStore(runtime());
    EXPECT_TRUE(store->canStart());
    QSignalSpy canStart(store.get(), &RuntimeStore::canStartChanged);
    QElapsedTimer clock;
    clock.start();
    startAndWaitForChild();
    store->start();  // starting: does nothing
    ASSERT_TRUE(waitForPhase(Kind::running, 8s));
    EXPECT_GE(clock.elapsed(), 1900);
    EXPECT_LE(clock.elapsed(), 5000);
    EXPECT_EQ(dashboard->requestCount(), 3);
    EXPECT_EQ(history, (QList<Kind>{Kind::starting, Kind::running}));
    EXPECT_EQ(log().count("started"), 1);
    EXPECT_TRUE(store->namespaceState().hasActiveRuntime);
    EXPECT_FALSE(store->canStart());

    store->stop();
    EXPECT_TRUE(phaseIs(Kind::stopping));
    ASSERT_TRUE(waitForPhase(Kind::stopped));
    EXPECT_EQ(history, (QList<Kind>{Kind::starting, Kind::running, Kind::stopping, Kind::stopped}));
    EXPECT_FALSE(store->ownsRunningProcess());
    EXPECT_FALSE(store->namespaceState().hasActiveRuntime);
    EXPECT_TRUE(store->canStart());
    EXPECT_EQ(canStart.count(), 2);  // false at start, true again after the stop
    EXPECT_TRUE(waitUntil([&] { return !processAlive(children.first()); }, 2s));
}

TEST_F(StoreTest, NeverReadyIsReportedAfterThirtyProbesOneSecondApart) {
    options.startupProbeInterval = 1000ms;  // the real values: 30 probes, 1 s apart
    makeStore(runtime());
    QElapsedTimer clock;
    clock.start();
    startAndWaitForChild();
    ASSERT_TRUE(waitForPhase(Kind::failed, 40s));
    EXPECT_GE(clock.elapsed(), 29500);
    EXPECT_EQ(store->phase().message(),
              "Tavix is still starting. Check the runtime log for details.");
    EXPECT_EQ(store->phase().title(), "Needs attention");
    EXPECT_EQ(dashboard->requestCount(), 30);
    EXPECT_TRUE(processAlive(children.first()));  // not stopped
    EXPECT_TRUE(store->ownsRunningProcess());

    dashboardStatus = [](int) { return 200; };
    testing::await(store->refreshReadiness());
    EXPECT_TRUE(phaseIs(Kind::running));
}

TEST_F(StoreTest, ExitDuringStartupEndsTheWait) {
    const struct {
        int code;
        RuntimePhase expected;
    } cases[] = {
        {1, RuntimePhase::failed(
                "Tavix stopped unexpectedly with status 1. Check the runtime log for details.")},
        {0, RuntimePhase::stopped()}};
    for (const auto& c : cases) {
        history.clear();
        makeStore(
            writeScript(dir.path(), "Tavix", QStringLiteral("sleep 0.4; exit %1").arg(c.code)));
        store->start();
        ASSERT_TRUE(waitUntil([&] { return !store->ownsRunningProcess(); }, 5s));
        EXPECT_EQ(store->phase(), c.expected);
        EXPECT_EQ(history, (QList<Kind>{Kind::starting, c.expected.kind()}));
        const int probes = dashboard->requestCount();
        testing::spin(400ms);
        EXPECT_EQ(dashboard->requestCount(), probes);  // the startup wait is over
        EXPECT_EQ(store->phase(), c.expected);
        EXPECT_TRUE(store->canStart());
    }
}

TEST_F(StoreTest, StopDuringStartupCancelsTheWait) {
    makeStore(runtime());
    startAndWaitForChild();
    store->stop();
    ASSERT_TRUE(waitForPhase(Kind::stopped));
    const int probes = dashboard->requestCount();
    testing::spin(400ms);
    EXPECT_EQ(dashboard->requestCount(), probes);
    EXPECT_EQ(history, (QList<Kind>{Kind::starting, Kind::stopping, Kind::stopped}));
}

TEST_F(StoreTest, SecondStopWhileStoppingDoesNothing) {
    dashboardStatus = [](int) { return 204; };
    makeStore(runtime(QStringLiteral("echo TERM; sleep 0.5; exit 0")));
    startAndWaitForChild();
    ASSERT_TRUE(waitForPhase(Kind::running));
    store->stop();
    store->stop();
    ASSERT_TRUE(waitForPhase(Kind::stopped));
    EXPECT_EQ(log().count("TERM"), 1);
    EXPECT_EQ(history, (QList<Kind>{Kind::starting, Kind::running, Kind::stopping, Kind::stopped}));
}

TEST_F(StoreTest, ShutdownTimeoutLeavesTheChildOwnedAndStoppableAgain) {
    makeStore(runtime(QStringLiteral("echo TERM")), RuntimeLaunchConfiguration{},
              RuntimeProcessTiming{50ms, 4});
    startAndWaitForChild();
    store->stop();
    ASSERT_TRUE(waitForPhase(Kind::failed));
    EXPECT_EQ(store->phase().message(),
              "Tavix did not finish shutting down. Check the runtime log before trying again.");
    EXPECT_TRUE(store->ownsRunningProcess());
    EXPECT_FALSE(store->canStart());
    store->stop();
    EXPECT_TRUE(phaseIs(Kind::stopping));
    ASSERT_TRUE(waitForPhase(Kind::failed));
    EXPECT_TRUE(waitUntil([&] { return log().count("TERM") == 2; }, 2s));
    EXPECT_TRUE(processAlive(children.first()));
}

TEST_F(StoreTest, RuntimeStartedElsewhereIsShownButNotOwned) {
    dashboardStatus = [](int) { return 204; };
    makeStore(runtime());
    store->startMonitoring();
    store->startMonitoring();
    ASSERT_TRUE(waitForPhase(Kind::running));
    EXPECT_FALSE(store->ownsRunningProcess());
    EXPECT_FALSE(store->canStart());
    store->stop();
    EXPECT_TRUE(phaseIs(Kind::running));

    dashboardStatus = [](int) { return 503; };  // it went away
    ASSERT_TRUE(waitForPhase(Kind::stopped));
    store->quit();
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(store->processController().hasProcess());
}

TEST_F(StoreTest, QuitEndsTheAppOnlyAfterTheChildExited) {
    makeStore(runtime(QStringLiteral("sleep 0.5; exit 0")));
    startAndWaitForChild();
    store->quit();
    EXPECT_TRUE(phaseIs(Kind::stopping));
    testing::spin(200ms);
    EXPECT_EQ(terminations, 0);
    ASSERT_TRUE(waitUntil([&] { return terminations == 1; }, 5s));
    EXPECT_FALSE(processAlive(children.first()));
}

TEST_F(StoreTest, SavedNamespaceWaitsForTheNextStart) {
    makeStore(runtime());
    ASSERT_TRUE(store->setClusterNamespace("  team-a "));
    EXPECT_EQ(defaults->value(kCustomNamespaceKey).toString(), "team-a");
    EXPECT_EQ(store->namespaceState().configuredNamespace, "team-a");
    qputenv("TAVIX_LIBP2P_NAMESPACE", "from-the-app");
    startAndWaitForChild();
    qunsetenv("TAVIX_LIBP2P_NAMESPACE");
    EXPECT_TRUE(log().contains("started ns=team-a"));
    EXPECT_FALSE(store->namespaceRestartRequired());

    QSignalSpy restart(store.get(), &RuntimeStore::namespaceRestartRequiredChanged);
    EXPECT_EQ(store->setClusterNamespace("team a").error(),
              NamespaceSaveError(ClusterNamespaceValidationError::invalidCharacters));
    EXPECT_EQ(store->launchConfiguration().customNamespace, "team-a");
    ASSERT_TRUE(store->setClusterNamespace("team-b"));
    EXPECT_TRUE(store->namespaceRestartRequired());
    ASSERT_TRUE(store->setClusterNamespace(" "));  // back to default discovery
    EXPECT_FALSE(defaults->contains(kCustomNamespaceKey));
    EXPECT_TRUE(store->namespaceRestartRequired());
    EXPECT_EQ(restart.count(), 1);

    store->stop();
    ASSERT_TRUE(waitForPhase(Kind::stopped));
    EXPECT_FALSE(store->namespaceRestartRequired());
    EXPECT_EQ(restart.count(), 2);
}

TEST_F(StoreTest, WithoutAConfigurationTheBuildAndTheDefaultsDecide) {
    defaults->setValue(kCustomNamespaceKey, " saved-ns ");
    makeStore(runtime(), std::nullopt);
    const auto expected = RuntimeLaunchConfiguration::resolve(bundleInfoDictionary(), *defaults);
    EXPECT_EQ(store->launchConfiguration(), expected);
    EXPECT_EQ(expected.customNamespace, "saved-ns");
    EXPECT_EQ(store->namespaceState(),
              (RuntimeNamespaceState{expected.effectiveNamespace(), std::nullopt, false}));
    EXPECT_TRUE(phaseIs(Kind::stopped));
}

TEST_F(StoreTest, PinnedBuildIgnoresSavedNamespaces) {
    defaults->setValue(kCustomNamespaceKey, "saved");
    makeStore(runtime(), RuntimeLaunchConfiguration::resolve(
                             QJsonObject{{kBundledNamespaceKey, " pinned-ns "}}, *defaults));
    QSignalSpy configuration(store.get(), &RuntimeStore::launchConfigurationChanged);
    EXPECT_TRUE(store->setClusterNamespace("other"));
    EXPECT_TRUE(store->setClusterNamespace("not valid!"));  // no error either
    EXPECT_EQ(configuration.count(), 0);
    EXPECT_EQ(defaults->value(kCustomNamespaceKey).toString(), "saved");
    EXPECT_EQ(store->namespaceState().configuredNamespace, "pinned-ns");
    startAndWaitForChild();
    EXPECT_TRUE(log().contains("started ns=pinned-ns"));
    EXPECT_EQ(store->namespaceState().activeNamespace, "pinned-ns");
}

TEST_F(StoreTest, MissingRuntimeOrFilesShowAsUnavailableOrFailed) {
    makeStore(std::nullopt);
    EXPECT_FALSE(store->runtimeAvailable());
    EXPECT_FALSE(store->canStart());
    store->start();
    EXPECT_TRUE(history.isEmpty());

    ASSERT_TRUE(QDir(dir.filePath("Support")).removeRecursively());
    writeFile(dir.filePath("Support"), "a file where a folder should be");
    history.clear();
    makeStore(runtime());
    EXPECT_TRUE(phaseIs(Kind::failed));
    EXPECT_TRUE(store->phase().message().startsWith("Tavix could not prepare its runtime files: "));
    EXPECT_TRUE(store->canStart());
    store->start();  // prepared again, failing again: the message names the folder at fault
    EXPECT_TRUE(phaseIs(Kind::failed));
    EXPECT_TRUE(store->phase().message().startsWith("Tavix could not prepare its runtime files: "));
    EXPECT_TRUE(store->phase().message().contains(dir.filePath("Support")));
    EXPECT_FALSE(store->ownsRunningProcess());
    EXPECT_EQ(history, (QList<Kind>{Kind::starting, Kind::failed}));
}

TEST_F(StoreTest, RemovedLogAndWorkingFolderAreMadeAgainAtTheNextStart) {
    makeStore(runtime());
    startAndWaitForChild();
    store->stop();
    ASSERT_TRUE(waitForPhase(Kind::stopped));

    ASSERT_TRUE(QFile::remove(store->appPaths().logFile()));
    ASSERT_TRUE(QDir(store->appPaths().runtimeWorkingDirectory()).removeRecursively());
    startAndWaitForChild();  // the same store: nothing was prepared since it was made
    EXPECT_TRUE(phaseIs(Kind::starting));
    EXPECT_TRUE(QFileInfo(store->appPaths().runtimeWorkingDirectory()).isDir());
    EXPECT_TRUE(log().startsWith("started"));
    store->stop();
    ASSERT_TRUE(waitForPhase(Kind::stopped));
}

TEST_F(StoreTest, MonitoringTicksEveryTwoSecondsAndFollowsTheDashboard) {
    dashboardStatus = [](int) { return 204; };
    options.monitoringInterval = 2000ms;  // the real pace
    options.startupProbeInterval = 60000ms;
    makeStore(runtime());
    startAndWaitForChild();
    ASSERT_TRUE(waitForPhase(Kind::running));
    const int before = dashboard->requestCount();
    QElapsedTimer clock;
    clock.start();
    store->startMonitoring();
    dashboardStatus = [](int) { return 503; };  // stops answering; our child still runs
    ASSERT_TRUE(waitForPhase(Kind::starting, 5s));
    testing::spin(std::chrono::milliseconds(4500 - clock.elapsed()));
    EXPECT_EQ(dashboard->requestCount() - before, 3);  // at 0, about 2 and about 4 s
    EXPECT_TRUE(store->ownsRunningProcess());

    ::kill(static_cast<pid_t>(children.first()), SIGKILL);  // ended by someone else
    ASSERT_TRUE(waitForPhase(Kind::failed, 5s));
    EXPECT_EQ(store->phase().message(),
              "Tavix stopped unexpectedly with status 9. Check the runtime log for details.");
    EXPECT_FALSE(store->ownsRunningProcess());
}

TEST_F(StoreTest, TasksEndQuietlyWhenTheStoreIsGone) {
    makeStore(runtime());
    store->startMonitoring();
    startAndWaitForChild();
    store.reset();         // startup wait and monitoring are sleeping or probing
    testing::spin(100ms);  // a probe already on the wire still lands
    const int probes = dashboard->requestCount();
    testing::spin(600ms);  // both loops would have probed several times by now
    EXPECT_EQ(dashboard->requestCount(), probes);
    EXPECT_TRUE(processAlive(children.first()));  // releasing the store does not stop it
}

}  // namespace
}  // namespace tavix::desktop
