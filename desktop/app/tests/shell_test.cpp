// The app shell: what it does at launch, one instance per session (in this process and
// with the real program), and showing the log in the file manager over D-Bus.
#include "desktop/app/menu_bar_icon.h"
#include "desktop/app/namespace_settings_window.h"
#include "desktop/app/single_instance.h"
#include "desktop/app/tavix_desktop_app.h"
#include "desktop/app/tests/app_fixture.h"
#include "desktop/app/workspace.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace tavix::desktop;
using namespace tavix::desktop::ui;
using namespace std::chrono_literals;
using testing::waitUntil;

// Stands in for the desktop's file manager on the test's private session bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown;
public slots:
    void ShowItems(const QStringList& uris, const QString& startupId) {
        Q_UNUSED(startupId);
        shown.append(uris);
    }
};

class ShellTest : public QObject {
    Q_OBJECT

private slots:
    void launchShowsTheIconAndChecksForUpdates() {
        testing::AppFixture f;
        f.manifest = testing::manifestFor("1.4.0", 9);
        f.makeStores(f.runtime());
        TavixDesktopApp app({std::move(f.runtimeStore), std::move(f.updateStore)},
                            ShellOptions{.resourcesDirectory = std::nullopt});
        QCOMPARE(f.releases->requestCount(), 0);
        app.start();
        QVERIFY(waitUntil([&] { return app.updateStore().availableUpdate().has_value(); }, 5s));
        QCOMPARE(f.releases->requestCount(), 1);
        QCOMPARE(app.icon().accessibilityLabel(), "Tavix: update 1.4.0 available");
        QVERIFY(app.icon().usesFallbackSymbol());

        QVERIFY(!app.panel().isVisible());
        app.showPanel();
        QVERIFY(app.panel().isVisible());
        QVERIFY(waitUntil([&] { return f.dashboard->requestCount() > 0; }, 3s));  // monitoring began
        app.togglePanel(QRect());
        QVERIFY(!app.panel().isVisible());
        app.togglePanel(QRect(100, 0, 22, 22));
        QVERIFY(app.panel().isVisible());
        QVERIFY(app.panel().y() > 22);  // opened under an icon at the top

        // The panel's settings row opens the settings window.
        QTest::mouseClick(app.panel().findChild<QWidget*>("settingsRow"), Qt::LeftButton);
        QVERIFY(!app.panel().isVisible());
        QVERIFY(app.settingsWindow().isVisible());
    }

    void closingTheSettingsWindowLeavesTheAppRunning() {
        // Runs the real event loop (Qt quits on a last window closing only inside it):
        // 0 when closing the window ended it, 7 when our own timer had to.
        const auto closeSettingsInTheEventLoop = [] {
            testing::AppFixture f;
            f.makeStores(f.runtime());
            TavixDesktopApp app({std::move(f.runtimeStore), std::move(f.updateStore)},
                                ShellOptions{.resourcesDirectory = std::nullopt});
            app.openSettings();
            QTimer::singleShot(200, &app, [&app] { app.settingsWindow().close(); });
            QTimer::singleShot(1000, &app, [] { QCoreApplication::exit(7); });
            return QCoreApplication::exec();
        };
        QGuiApplication::setQuitOnLastWindowClosed(true);  // Qt's default, for contrast
        QCOMPARE(closeSettingsInTheEventLoop(), 0);
        configureApplication();
        QCOMPARE(closeSettingsInTheEventLoop(), 7);
        QCOMPARE(QCoreApplication::organizationName(), "Tavix");
    }

    void aSecondInstanceHandsOverToTheFirst() {
        QTemporaryDir dir;
        const QString path = dir.filePath("tavix-desktop.socket");
        SingleInstance first(path);
        QVERIFY(first.claim());
        QSignalSpy activations(&first, &SingleInstance::activationRequested);
        SingleInstance second(path);
        QVERIFY(!second.claim());
        QVERIFY(activations.wait(3000));
        QCOMPARE(activations.count(), 1);

        // A socket file left by an instance that died does not block the next one.
        QTemporaryDir other;
        const QString stale = other.filePath("tavix-desktop.socket");
        testing::writeFile(stale, "");
        SingleInstance fresh(stale);
        QVERIFY(fresh.claim());
        QVERIFY(SingleInstance::defaultSocketPath().endsWith(".socket"));
    }

    void theProgramRunsOncePerSession() {
        const QString program = qEnvironmentVariable("TAVIX_DESKTOP_APP");
        if (program.isEmpty()) QSKIP("TAVIX_DESKTOP_APP not set");
        QTemporaryDir dir;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* variable : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
            env.insert(variable, dir.filePath(variable));
            QDir().mkpath(dir.filePath(variable));
        }
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Its own empty network namespace: the launch-time update check reaches nobody.
        const auto run = [&](QProcess& process) {
            process.setProcessEnvironment(env);
            process.start("unshare", {"--net", program});
        };
        QProcess first;
        run(first);
        const QString socket = dir.filePath("XDG_RUNTIME_DIR/tavix-desktop.socket");
        if (!waitUntil([&] { return QFileInfo::exists(socket) || first.state() == QProcess::NotRunning; }, 10s) ||
            first.state() == QProcess::NotRunning) {
            QSKIP(qPrintable("the program could not run in a network namespace: " + first.readAllStandardError()));
        }
        QProcess second;
        run(second);
        QVERIFY(second.waitForFinished(5000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTest::qWait(300);
        QCOMPARE(first.state(), QProcess::Running);
        first.terminate();
        QVERIFY(first.waitForFinished(5000));
    }

    void theLogIsShownByTheFileManagerElseItsFolderOpens() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) QSKIP("no session bus (the test runs under dbus-run-session)");
        FakeFileManager manager;
        QVERIFY(bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.FileManager1"));
        QList<QUrl> fallbacks;
        const auto fallback = [&](const QUrl& url) {
            fallbacks.append(url);
            return true;
        };

        revealInFileManager("/var/log/Tavix/tavix-runtime.log", fallback, bus);
        QVERIFY(waitUntil([&] { return !manager.shown.isEmpty(); }, 5s));
        QCOMPARE(manager.shown.first(), QStringList{"file:///var/log/Tavix/tavix-runtime.log"});
        QTest::qWait(100);
        QVERIFY(fallbacks.isEmpty());

        QVERIFY(bus.unregisterService("org.freedesktop.FileManager1"));
        bus.unregisterObject("/org/freedesktop/FileManager1");
        revealInFileManager("/var/log/Tavix/tavix-runtime.log", fallback, bus);
        QVERIFY(waitUntil([&] { return !fallbacks.isEmpty(); }, 7s));
        QCOMPARE(fallbacks, QList<QUrl>{QUrl("file:///var/log/Tavix")});
        QCOMPARE(manager.shown.size(), 1);

        revealInFileManager("/tmp/x.log", fallback, QDBusConnection(QStringLiteral("never-connected")));
        QCOMPARE(fallbacks.last(), QUrl("file:///tmp"));
    }
};

QTEST_MAIN(ShellTest)
#include "shell_test.moc"
