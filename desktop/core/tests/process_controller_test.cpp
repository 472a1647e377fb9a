// The controller against real children: small /bin/sh scripts writing to a real log.
#include "desktop/core/process_controller.h"
#include "desktop/core/tests/test_support.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <unistd.h>
#include <csignal>

namespace tavix::desktop {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::processAlive;
using testing::readFile;
using testing::waitUntil;
using testing::writeFile;
using testing::writeScript;

// A child that logs "started", then runs until SIGTERM, which it answers with `onTerm`
// (shell code; without an exit it keeps running).
QString termCountingBody(const QString& onTerm) {
    return QStringLiteral("trap '%1' TERM\necho started\nwhile :; do sleep 0.05; done").arg(onTerm);
}

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        logFile = dir.filePath("runtime.log");
        writeFile(logFile, "");
    }
    void TearDown() override {
        for (qint64 pid : leftovers) ::kill(static_cast<pid_t>(pid), SIGKILL);
        waitUntil([] { return false; }, 100ms);  // let the watchers collect them
    }

    std::expected<void, RuntimeProcessFailure> launch(RuntimeProcessController& controller,
                                                      const QString& script,
                                                      Environment overrides = {},
                                                      QSet<QString> removals = {}) {
        return controller.launch(
            script, logFile, dir.path(), overrides, removals, [this](int status) {
                statuses.append(status);
                onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            });
    }
    qint64 ownPid(const RuntimeProcessController& controller) {
        const qint64 pid = controller.processIdentifier().value_or(-1);
        leftovers.append(pid);
        return pid;
    }

    QTemporaryDir dir;
    QString logFile;
    QList<int> statuses;
    bool onMainThread = false;
    QList<qint64> leftovers;
};

TEST_F(ControllerTest, ExitCodesReachTheMainThreadAndTheLogKeepsEveryLaunch) {
    writeFile(logFile, "line from an earlier run\n");
    RuntimeProcessController controller;
    const QString fails = writeScript(dir.path(), "fails", "echo out-1; echo err-1 >&2; exit 1");
    ASSERT_TRUE(launch(controller, fails));
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 1; }, 5s));
    EXPECT_EQ(statuses, QList<int>{1});
    EXPECT_TRUE(onMainThread);
    EXPECT_TRUE(controller.hasProcess());  // kept until stop clears it
    EXPECT_FALSE(controller.isRunning());

    const QString succeeds =
        writeScript(dir.path(), "succeeds", "echo out-2; echo err-2 >&2; exit 0");
    ASSERT_TRUE(launch(controller, succeeds));
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 2; }, 5s));
    EXPECT_EQ(statuses.last(), 0);
    EXPECT_EQ(readFile(logFile), "line from an earlier run\nout-1\nerr-1\nout-2\nerr-2\n");

    // Stop after an exit by itself: clears the process, sends nothing.
    EXPECT_TRUE(await(controller.stop()));
    EXPECT_FALSE(controller.hasProcess());
    EXPECT_TRUE(await(controller.stop()));  // and with no process at all
}

TEST_F(ControllerTest, ChildGetsItsEnvironmentAndWorkingDirectory) {
    qputenv("TAVIX_LIBP2P_NAMESPACE", "from-the-app");
    qputenv("TAVIX_TEST_PASSTHROUGH", "kept");
    RuntimeProcessController controller;
    const QString script = writeScript(dir.path(), "env",
                                       "echo \"ns=${TAVIX_LIBP2P_NAMESPACE-unset} "
                                       "pass=$TAVIX_TEST_PASSTHROUGH pwd=$(pwd) args=$#\"");
    const QSet<QString> removals{QStringLiteral("TAVIX_LIBP2P_NAMESPACE")};
    ASSERT_TRUE(launch(controller, script, {}, removals));
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 1; }, 5s));
    ASSERT_TRUE(launch(controller, script,
                       {{QStringLiteral("TAVIX_LIBP2P_NAMESPACE"), QStringLiteral("team-a")}},
                       removals));
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 2; }, 5s));
    qunsetenv("TAVIX_LIBP2P_NAMESPACE");
    qunsetenv("TAVIX_TEST_PASSTHROUGH");
    const QString pwd = QFileInfo(dir.path()).canonicalFilePath();
    EXPECT_EQ(
        QString::fromUtf8(readFile(logFile)),
        QStringLiteral("ns=unset pass=kept pwd=%1 args=0\nns=team-a pass=kept pwd=%1 args=0\n")
            .arg(pwd));
}

// Fields 5 and 6 of /proc/<pid>/stat: process group and session.
std::pair<qint64, qint64> groupAndSession(qint64 pid) {
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return {fields.value(2).toLongLong(), fields.value(3).toLongLong()};
}

// A Ctrl-C in the terminal that started the app goes to the terminal's process group
// and session; the runtime is in neither.
TEST_F(ControllerTest, ChildLeadsASessionOfItsOwn) {
    RuntimeProcessController controller;
    const QString runs = writeScript(dir.path(), "runs", termCountingBody("exit 0"));
    ASSERT_TRUE(launch(controller, runs));
    const qint64 pid = ownPid(controller);
    ASSERT_TRUE(waitUntil([&] { return readFile(logFile) == "started\n"; }, 5s));
    const auto [group, session] = groupAndSession(pid);
    EXPECT_EQ(group, pid);
    EXPECT_EQ(session, pid);
    EXPECT_NE(session, static_cast<qint64>(::getsid(0)));
    EXPECT_NE(group, static_cast<qint64>(::getpgrp()));
    EXPECT_TRUE(await(controller.stop()));
}

TEST_F(ControllerTest, LaunchFailuresLeaveNothingStarted) {
    RuntimeProcessController controller;
    auto unavailable = controller.launch(std::nullopt, logFile, dir.path(), {}, {}, {});
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(
        description(unavailable.error()),
        "The bundled Tavix runtime is unavailable. Reinstall Tavix or rebuild the desktop bundle.");

    const QString script = writeScript(dir.path(), "ok", "exit 0");
    // A log whose folder is gone cannot be made here; the message names the log.
    const QString lostLog = dir.filePath("gone/runtime.log");
    auto noLog = controller.launch(script, lostLog, dir.path(), {}, {}, {});
    ASSERT_FALSE(noLog);
    ASSERT_TRUE(std::holds_alternative<PlatformError>(noLog.error()));
    EXPECT_EQ(std::get<PlatformError>(noLog.error()).code, ENOENT);
    EXPECT_TRUE(description(noLog.error()).contains(lostLog))
        << description(noLog.error()).toStdString();

    // A missing working folder is named as such, not as a missing program.
    const QString lostFolder = dir.filePath("no-such-dir");
    auto noDirectory = controller.launch(script, logFile, lostFolder, {}, {}, {});
    ASSERT_FALSE(noDirectory);
    ASSERT_TRUE(std::holds_alternative<PlatformError>(noDirectory.error()));
    EXPECT_EQ(std::get<PlatformError>(noDirectory.error()).code, ENOENT);
    EXPECT_EQ(description(noDirectory.error()),
              QStringLiteral("Could not enter the runtime folder %1: No such file or directory")
                  .arg(lostFolder));
    writeFile(lostFolder, "a file where a folder should be");
    auto notAFolder = controller.launch(script, logFile, lostFolder, {}, {}, {});
    ASSERT_FALSE(notAFolder);
    EXPECT_EQ(std::get<PlatformError>(notAFolder.error()).code, ENOTDIR);
    EXPECT_FALSE(controller.hasProcess());
    EXPECT_FALSE(controller.hasLogHandle());
}

TEST_F(ControllerTest, DeletedLogIsMadeAgainAtLaunch) {
    RuntimeProcessController controller;
    const QString script = writeScript(dir.path(), "hello", "echo hello");
    const QString log = dir.filePath("deleted.log");
    ASSERT_FALSE(QFileInfo::exists(log));
    std::optional<int> status;
    ASSERT_TRUE(controller.launch(script, log, dir.path(), {}, {}, [&](int s) { status = s; }));
    ASSERT_TRUE(waitUntil([&] { return status.has_value(); }, 5s));
    EXPECT_EQ(readFile(log), "hello\n");
}

TEST_F(ControllerTest, SecondLaunchWhileRunningStartsNothing) {
    RuntimeProcessController controller;
    const QString runs = writeScript(dir.path(), "runs", termCountingBody("exit 0"));
    ASSERT_TRUE(launch(controller, runs));
    const qint64 pid = ownPid(controller);
    ASSERT_TRUE(waitUntil([&] { return readFile(logFile) == "started\n"; }, 5s));
    ASSERT_TRUE(launch(controller, runs));
    EXPECT_EQ(controller.processIdentifier(), pid);
    testing::spin(300ms);
    EXPECT_EQ(readFile(logFile), "started\n");

    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(await(controller.stop()));
    EXPECT_LT(clock.elapsed(), 1000);  // gone after the first steps
    EXPECT_FALSE(controller.hasProcess());
    EXPECT_FALSE(controller.hasLogHandle());
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 1; }, 5s));
    EXPECT_FALSE(processAlive(pid));
}

TEST_F(ControllerTest, SlowShutdownIsWaitedForWithOneSignal) {
    RuntimeProcessController controller;
    const QString slow =
        writeScript(dir.path(), "slow", termCountingBody("echo TERM; sleep 3; exit 0"));
    ASSERT_TRUE(launch(controller, slow));
    ownPid(controller);
    ASSERT_TRUE(waitUntil([&] { return readFile(logFile) == "started\n"; }, 5s));
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(await(controller.stop()));
    EXPECT_GE(clock.elapsed(), 2900);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(readFile(logFile), "started\nTERM\n");
    EXPECT_FALSE(controller.hasProcess());
}

TEST_F(ControllerTest, IgnoredSignalTimesOutAfterTenSecondsAndTheChildStaysOwned) {
    RuntimeProcessController controller;  // the real 100 x 100 ms
    const QString stubborn = writeScript(dir.path(), "stubborn", termCountingBody("echo TERM"));
    ASSERT_TRUE(launch(controller, stubborn));
    const qint64 pid = ownPid(controller);
    ASSERT_TRUE(waitUntil([&] { return readFile(logFile) == "started\n"; }, 5s));
    QElapsedTimer clock;
    clock.start();
    const auto stopped = await(controller.stop());
    const qint64 elapsed = clock.elapsed();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), RuntimeProcessFailure(RuntimeProcessError::shutdownTimedOut));
    EXPECT_EQ(description(stopped.error()),
              "Tavix did not finish shutting down. Check the runtime log before trying again.");
    EXPECT_GE(elapsed, 10000);
    EXPECT_LT(elapsed, 11000);
    EXPECT_TRUE(processAlive(pid));
    EXPECT_TRUE(controller.isRunning());
    EXPECT_TRUE(controller.hasLogHandle());
    EXPECT_EQ(readFile(logFile), "started\nTERM\n");
}

TEST_F(ControllerTest, EachStopSendsOneMoreSignalAndCancellationEndsTheWait) {
    RuntimeProcessController controller(RuntimeProcessTiming{50ms, 4});
    const QString stubborn = writeScript(dir.path(), "stubborn", termCountingBody("echo TERM"));
    ASSERT_TRUE(launch(controller, stubborn));
    const qint64 pid = ownPid(controller);
    ASSERT_TRUE(waitUntil([&] { return readFile(logFile) == "started\n"; }, 5s));
    EXPECT_FALSE(await(controller.stop()));
    ASSERT_TRUE(waitUntil([&] { return readFile(logFile) == "started\nTERM\n"; }, 2s));
    EXPECT_FALSE(await(controller.stop()));
    ASSERT_TRUE(waitUntil([&] { return readFile(logFile) == "started\nTERM\nTERM\n"; }, 2s));

    RuntimeProcessController patient(RuntimeProcessTiming{100ms, 100});
    ASSERT_TRUE(launch(patient, stubborn));
    ownPid(patient);
    ASSERT_TRUE(waitUntil([&] { return readFile(logFile).endsWith("TERM\nstarted\n"); }, 5s));
    CancellationToken token;
    auto stopping = patient.stop(token);
    QTimer::singleShot(200ms, [token] { token.cancel(); });
    QElapsedTimer clock;
    clock.start();
    const auto cancelled = await(std::move(stopping));
    EXPECT_LT(clock.elapsed(), 1000);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(std::holds_alternative<CancellationError>(cancelled.error()));
    EXPECT_TRUE(patient.hasProcess());
    EXPECT_TRUE(patient.hasLogHandle());
    EXPECT_TRUE(processAlive(pid));
}

TEST_F(ControllerTest, ReleasingTheControllerLeavesTheChildRunning) {
    qint64 pid = -1;
    {
        RuntimeProcessController controller;
        const QString runs = writeScript(dir.path(), "runs", termCountingBody("exit 0"));
        ASSERT_TRUE(launch(controller, runs));
        pid = ownPid(controller);
        ASSERT_TRUE(waitUntil([&] { return readFile(logFile) == "started\n"; }, 5s));
    }
    testing::spin(300ms);
    EXPECT_TRUE(processAlive(pid));
    // Its watcher still collects it once it ends: no zombie is left behind.
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(
        waitUntil([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }, 5s));
    EXPECT_EQ(statuses, QList<int>{0});
}

}  // namespace
}  // namespace tavix::desktop
