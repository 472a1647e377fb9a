#pragma once
// The runtime store against real children (shell scripts) and a real local dashboard:
// the fixture shared by the store's test files.
#include "desktop/core/runtime_store.h"
#include "desktop/core/tests/test_support.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <csignal>

namespace tavix::desktop::testing {

using namespace std::chrono_literals;
using Kind = RuntimePhase::Kind;

// A runtime that logs its namespace, then runs until SIGTERM, which it answers with
// `onTerm` (shell code; without an exit it keeps running).
inline QString runtimeBody(const QString& onTerm) {
    return QStringLiteral(
               "trap '%1' TERM\necho \"started ns=${TAVIX_LIBP2P_NAMESPACE-none}\"\n"
               "while :; do sleep 0.05; done")
        .arg(onTerm);
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_shared<QSettings>(dir.filePath("defaults.ini"), QSettings::IniFormat);
        dashboard = std::make_unique<LocalHttpServer>([this](int index, const auto&) {
            return CannedResponse{dashboardStatus(index), {}};
        });
        options.healthURL = dashboard->url("/node_id");
        options.startupProbeInterval = 100ms;
        options.monitoringInterval = 100ms;
        options.terminateApplication = [this] { ++terminations; };
    }
    void TearDown() override {
        store.reset();
        for (qint64 pid : children) ::kill(static_cast<pid_t>(pid), SIGKILL);
        testing::spin(100ms);
    }

    QString runtime(const QString& onTerm = QStringLiteral("exit 0")) {
        return writeScript(dir.path(), "Tavix", runtimeBody(onTerm));
    }
    void makeStore(
        std::optional<QString> executable,
        std::optional<RuntimeLaunchConfiguration> configuration = RuntimeLaunchConfiguration{},
        RuntimeProcessTiming timing = {}) {
        store = std::make_unique<RuntimeStore>(
            AppPaths(dir.filePath("Library"), dir.filePath("Support")), std::move(executable),
            RuntimeHealthClient(), std::make_unique<RuntimeProcessController>(timing), defaults,
            std::move(configuration), options);
        QObject::connect(store.get(), &RuntimeStore::phaseChanged,
                         [this](const RuntimePhase& phase) { history.append(phase.kind()); });
    }
    // Starts and waits for the child's first line, so its trap is in place.
    void startAndWaitForChild() {
        const qsizetype before = log().count("started");  // the log outlives stores
        store->start();
        ASSERT_TRUE(store->ownsRunningProcess());
        children.append(*store->processController().processIdentifier());
        ASSERT_TRUE(waitUntil([&] { return log().count("started") > before; }, 5s));
    }
    QByteArray log() const { return readFile(store->appPaths().logFile()); }
    bool phaseIs(Kind kind) const { return store->phase().is(kind); }
    bool waitForPhase(Kind kind, std::chrono::milliseconds timeout = 5s) {
        return waitUntil([&] { return phaseIs(kind); }, timeout);
    }

    QTemporaryDir dir;
    std::shared_ptr<QSettings> defaults;
    std::function<int(int)> dashboardStatus = [](int) { return 503; };
    std::unique_ptr<LocalHttpServer> dashboard;
    RuntimeStoreOptions options;
    std::unique_ptr<RuntimeStore> store;
    QList<Kind> history;
    QList<qint64> children;
    int terminations = 0;
};

}  // namespace tavix::desktop::testing
