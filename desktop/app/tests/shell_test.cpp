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
#include <QLabel>
#include <QMenu>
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

static QByteArray readLog(const TavixDesktopApp& app) {
    return testing::readFile(app.runtimeStore().appPaths().logFile());
}

class ShellTest : public QObject {
    Q_OBJECT

  private slots:
    void launchShowsTheIconAndChecksForUpdates() {
        testing::AppFixture f;
        f.manifest = testing::manifestFor("1.4.0", 9);
        f.makeStores(f.runtime());
        TavixDesktopApp app(
            {std::move(f.runtimeStore), std::move(f.updateStore)},
            ShellOptions{.resourcesDirectory = std::nullopt, .trayAvailable = [] { return true; }});
        QCOMPARE(f.releases->requestCount(), 0);
        app.start();
        QVERIFY(waitUntil([&] { return app.updateStore().availableUpdate().has_value(); }, 5s));
        QCOMPARE(f.releases->requestCount(), 1);
        QCOMPARE(app.icon().accessibilityLabel(), "Tavix: update 1.4.0 available");
        QVERIFY(app.icon().usesFallbackSymbol());

        QVERIFY(!app.panel().isVisible());
        app.showPanel();
        QVERIFY(app.panel().isVisible());
        QVERIFY(
            waitUntil([&] { return f.dashboard->requestCount() > 0; }, 3s));  // monitoring began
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

    void withoutATrayHostThePanelIsAWindowThatClosingLeavesRunning() {
        configureApplication();
        testing::AppFixture f;
        f.makeStores(f.runtime());
        TavixDesktopApp app({std::move(f.runtimeStore), std::move(f.updateStore)},
                            ShellOptions{.resourcesDirectory = std::nullopt,
                                         .trayAvailable = [] { return false; }});
        app.start();
        MenuBarPanel& panel = app.panel();
        QVERIFY(panel.isVisible());  // at launch, unasked
        QVERIFY(panel.isWindowMode());
        QCOMPARE(panel.windowType(), Qt::Window);
        QCOMPARE(panel.windowTitle(), "Tavix");
        QCOMPARE(panel.findChild<QLabel*>("phaseTitle")->text(), "Stopped");  // the same content
        QVERIFY(panel.findChild<QWidget*>("startButton")->isVisibleTo(&panel));
        QVERIFY(
            waitUntil([&] { return f.dashboard->requestCount() > 0; }, 3s));  // monitoring began

        // An ordinary window: losing the focus does not close it, actions leave it open.
        QEvent deactivate(QEvent::WindowDeactivate);
        QCoreApplication::sendEvent(&panel, &deactivate);
        QVERIFY(panel.isVisible());
        QTest::mouseClick(panel.findChild<QWidget*>("logRow"), Qt::LeftButton);
        QVERIFY(panel.isVisible());

        // Closing it in the event loop hides it and the app runs on (7: our own timer ended it).
        QTimer::singleShot(200, &panel, [&panel] { panel.close(); });
        QTimer::singleShot(1000, &app, [] { QCoreApplication::exit(7); });
        QCOMPARE(QCoreApplication::exec(), 7);
        QVERIFY(!panel.isVisible());
        app.showPanel();  // a second launch of the program asks for it again
        QVERIFY(panel.isVisible() && panel.isWindowMode());
    }

    void whenTheTrayHostGoesAwayThePanelComesUp() {
        testing::AppFixture f;
        f.makeStores(f.runtime());
        bool tray = true;
        TavixDesktopApp app({std::move(f.runtimeStore), std::move(f.updateStore)},
                            ShellOptions{.resourcesDirectory = std::nullopt,
                                         .trayAvailable = [&tray] { return tray; },
                                         .trayCheckInterval = 50ms});
        app.start();
        testing::spin(200ms);
        QVERIFY(!app.panel().isVisible());
        tray = false;
        QVERIFY(waitUntil([&] { return app.panel().isVisible(); }, 2s));
        QVERIFY(app.panel().isWindowMode());
        app.panel().close();
        testing::spin(200ms);
        QVERIFY(!app.panel().isVisible());  // not forced up again while the host stays away

        tray = true;  // back: a click on the icon opens the popup again
        testing::spin(200ms);
        app.togglePanel(QRect(100, 0, 22, 22));
        QVERIFY(app.panel().isVisible());
        QVERIFY(!app.panel().isWindowMode());
        QCOMPARE(app.panel().windowType(), Qt::Popup);
    }

    void trayMenuOffersThePanelsMainCommands() {
        testing::AppFixture f;
        f.makeStores(f.runtime());
        QList<QUrl> opened;
        bool opens = true;
        TavixDesktopApp app({std::move(f.runtimeStore), std::move(f.updateStore)},
                            ShellOptions{.resourcesDirectory = std::nullopt,
                                         .actions = {[&](const QUrl& url) {
                                                         opened.append(url);
                                                         return opens;
                                                     },
                                                     [](const QString&) {},
                                                     {}},
                                         .trayAvailable = [] { return true; }});
        app.start();
        QMenu& menu = app.icon().contextMenu();
        const auto action = [&](const char* name) { return menu.findChild<QAction*>(name); };
        QStringList texts;
        for (QAction* a : menu.actions())
            if (!a->isSeparator()) texts.append(a->text());
        QCOMPARE(texts, (QStringList{"Show Tavix", "Start Tavix", "Open Dashboard", "Quit Tavix"}));
        QVERIFY(action("menuStartStop")->isEnabled());
        QVERIFY(!action("menuDashboard")->isEnabled());

        action("menuStartStop")->trigger();
        QVERIFY(app.runtimeStore().ownsRunningProcess());
        f.children.append(app.runtimeStore().processController().processIdentifier().value_or(-1));
        QCOMPARE(action("menuStartStop")->text(), "Stop Tavix");
        f.dashboardStatus = [](int) { return 204; };
        QVERIFY(waitUntil(
            [&] { return app.runtimeStore().phase().is(RuntimePhase::Kind::running); }, 5s));
        QVERIFY(action("menuDashboard")->isEnabled());
        action("menuDashboard")->trigger();
        QCOMPARE(opened, QList<QUrl>{QUrl("http://127.0.0.1:52415")});
        QVERIFY(!app.panel().isVisible());

        opens = false;  // no browser: the panel comes up and says so
        action("menuDashboard")->trigger();
        QVERIFY(app.panel().isVisible());
        QVERIFY(app.panel().findChild<QWidget*>("actionNotice")->isVisibleTo(&app.panel()));
        app.panel().hide();

        QVERIFY(waitUntil(
            [&] {
                // the script's trap is set once it has printed
                return readLog(app).contains("started");
            },
            5s));
        action("menuStartStop")->trigger();
        QVERIFY(app.runtimeStore().phase().is(RuntimePhase::Kind::stopping));
        QVERIFY(!action("menuStartStop")->isEnabled());  // nothing to offer while it stops
        f.dashboardStatus = [](int) { return 503; };
        QVERIFY(waitUntil(
            [&] { return app.runtimeStore().phase().is(RuntimePhase::Kind::stopped); }, 5s));
        QCOMPARE(action("menuStartStop")->text(), "Start Tavix");
        QVERIFY(action("menuStartStop")->isEnabled());

        action("menuShowPanel")->trigger();
        QVERIFY(app.panel().isVisible());
        action("menuQuit")->trigger();
        QCOMPARE(f.terminations, 1);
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
        for (const char* variable :
             {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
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
        if (!waitUntil(
                [&] { return QFileInfo::exists(socket) || first.state() == QProcess::NotRunning; },
                10s) ||
            first.state() == QProcess::NotRunning) {
            QSKIP(qPrintable("the program could not run in a network namespace: " +
                             first.readAllStandardError()));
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
        QVERIFY(bus.registerObject("/org/freedesktop/FileManager1", &manager,
                                   QDBusConnection::ExportAllSlots));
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

        revealInFileManager("/tmp/x.log", fallback,
                            QDBusConnection(QStringLiteral("never-connected")));
        QCOMPARE(fallbacks.last(), QUrl("file:///tmp"));
    }
};

QTEST_MAIN(ShellTest)
#include "shell_test.moc"
