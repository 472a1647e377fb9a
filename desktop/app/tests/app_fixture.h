#pragma once
// Real stores for the UI tests: a runtime store driving a shell-script runtime against
// a local dashboard, and an update store reading a local HTTPS release server whose
// certificate authority the test makes and trusts.

#include "desktop/core/runtime_store.h"
#include "desktop/core/tests/test_support.h"
#include "desktop/core/update_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>
#include <functional>
#include <memory>

namespace tavix::desktop::testing {

using namespace std::chrono_literals;

// A manifest for this machine's platform offering `version` build `build`.
inline QByteArray manifestFor(const QString& version, qint64 build) {
    const ReleasePlatform platform = ReleasePlatform::current();
    const QString name = platform.fileName(version, build);
    const QJsonObject artifact{
        {"architecture", platform.architecture},
        {"filename", name},
        {"kind", platform.kind},
        {"url", QStringLiteral("https://%1%2%3/%4/%5")
                    .arg(kReleaseServerHost, platform.artifactPathPrefix, version)
                    .arg(build)
                    .arg(name)}};
    return QJsonDocument(QJsonObject{{"schema_version", 1},
                                     {"channel", "stable"},
                                     {"version", version},
                                     {"bundle_version", build},
                                     {"artifacts", QJsonArray{artifact}}})
        .toJson();
}

// A runtime that says it started, then runs until SIGTERM, answered with `onTerm`.
inline QString runtimeScript(const QString& onTerm) {
    return QStringLiteral("trap '%1' TERM\necho started\nwhile :; do sleep 0.05; done").arg(onTerm);
}

class AppFixture {
  public:
    AppFixture() {
        defaults = std::make_shared<QSettings>(dir.filePath("config/Tavix/TavixDesktop.conf"),
                                               QSettings::IniFormat);
        dashboard = std::make_unique<LocalHttpServer>([this](int index, const auto&) {
            return CannedResponse{dashboardStatus(index), {}};
        });
        releases = std::make_unique<LocalHttpServer>(
            [this](int, const auto&) {
                return CannedResponse{200, manifest, manifestDelay};
            },
            certificates());
    }
    ~AppFixture() {
        runtimeStore.reset();
        for (qint64 pid : children) ::kill(static_cast<pid_t>(pid), SIGKILL);
        spin(100ms);
    }

    static const TestCertificates& certificates() {
        static const TestCertificates made = TestCertificates::generate();
        return made;
    }

    QString runtime(const QString& onTerm = QStringLiteral("exit 0")) {
        return writeScript(dir.path(), "Tavix", runtimeScript(onTerm));
    }

    void makeStores(std::optional<QString> executable,
                    RuntimeLaunchConfiguration configuration = RuntimeLaunchConfiguration{},
                    RuntimeProcessTiming timing = {}) {
        RuntimeStoreOptions options;
        options.healthURL = dashboard->url("/node_id");
        options.startupProbeInterval = 100ms;
        options.monitoringInterval = 100ms;
        options.terminateApplication = [this] { ++terminations; };
        runtimeStore = std::make_unique<RuntimeStore>(
            AppPaths(dir.filePath("Library"), dir.filePath("Support")), std::move(executable),
            RuntimeHealthClient(), std::make_unique<RuntimeProcessController>(timing), defaults,
            std::move(configuration), options);
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates({certificates().authority});
        updateStore = std::make_unique<UpdateStore>(
            UpdateClient(sharedNetworkSession(),
                         releases->url(ReleasePlatform::current().manifestPath), ssl),
            "1.3.0", 4, [this](const QUrl& url) {
                opened.append(url);
                return openSucceeds;
            });
    }

    // The child the store just started; killed at the end whatever happens.
    qint64 trackChild() {
        const qint64 pid = runtimeStore->processController().processIdentifier().value_or(-1);
        children.append(pid);
        return pid;
    }
    QByteArray log() const { return readFile(runtimeStore->appPaths().logFile()); }

    QTemporaryDir dir;
    std::shared_ptr<QSettings> defaults;
    std::function<int(int)> dashboardStatus = [](int) { return 503; };
    std::unique_ptr<LocalHttpServer> dashboard;
    QByteArray manifest = manifestFor("1.3.0", 4);  // the app's own: no update
    std::chrono::milliseconds manifestDelay{0};
    std::unique_ptr<LocalHttpServer> releases;
    std::unique_ptr<RuntimeStore> runtimeStore;
    std::unique_ptr<UpdateStore> updateStore;
    bool openSucceeds = true;  // what the update store's URL opener answers
    QList<QUrl> opened;
    QList<qint64> children;
    int terminations = 0;
};

}  // namespace tavix::desktop::testing
