// The panel against the real stores: a shell-script runtime, a local dashboard and a
// local HTTPS release server. Each case clicks what a person would and reads what the
// panel then shows.
#include "desktop/app/menu_bar_icon.h"
#include "desktop/app/menu_bar_panel.h"
#include "desktop/app/panel_model.h"
#include "desktop/app/panel_widgets.h"
#include "desktop/app/tests/app_fixture.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSysInfo>
#include <QTest>

using namespace tavix::desktop;
using namespace tavix::desktop::ui;
using namespace std::chrono_literals;
using testing::waitUntil;

namespace {

struct Opened {
    QList<QUrl> urls;
    bool succeeds = true;  // what the URL opener answers
    QStringList revealed;
    int settings = 0;
};

}  // namespace

class PanelTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<testing::AppFixture> f;
    std::unique_ptr<MenuBarPanel> panel;
    Opened opened;

    void makePanel() {
        panel = std::make_unique<MenuBarPanel>(
            *f->runtimeStore, *f->updateStore,
            PanelActions{[this](const QUrl& url) {
                             opened.urls.append(url);
                             return opened.succeeds;
                         },
                         [this](const QString& file) { opened.revealed.append(file); },
                         [this] { ++opened.settings; }});
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    }
    template <typename T = QWidget>
    T* find(const char* name) const {
        return panel->findChild<T*>(QString::fromLatin1(name));
    }
    QString text(const char* name) const { return find<QLabel>(name)->text(); }
    bool shown(const char* name) const { return find(name)->isVisibleTo(panel.get()); }
    bool enabled(const char* name) const { return find(name)->isEnabled(); }
    StatusSymbolLabel* symbol() const { return find<StatusSymbolLabel>("statusSymbol"); }
    bool waitForTitle(const QString& title, std::chrono::milliseconds timeout = 5s) {
        return waitUntil([&] { return text("phaseTitle") == title; }, timeout);
    }
    void click(const char* name) { QTest::mouseClick(find(name), Qt::LeftButton); }

  private slots:
    void init() {
        f = std::make_unique<testing::AppFixture>();
        opened = {};
    }
    void cleanup() {
        panel.reset();
        f.reset();
    }

    void stoppedPanelOffersStartAndNoDashboard() {
        f->makeStores(f->runtime());
        makePanel();
        QCOMPARE(text("phaseTitle"), "Stopped");
        // The platform's word for this machine.
#ifdef Q_OS_MACOS
        QCOMPARE(text("phaseDetail"),
                 "Start Tavix when you are ready to join this Mac to the cluster.");
#else
        QCOMPARE(text("phaseDetail"),
                 "Start Tavix when you are ready to join this computer to the cluster.");
#endif
        QCOMPARE(symbol()->symbol(), "circle");
        QVERIFY(!symbol()->isPulsing());
        QVERIFY(shown("startButton"));
        QCOMPARE(find<QPushButton>("startButton")->text(), "Start Tavix");
        QVERIFY(!shown("stopButton"));
        QVERIFY(!enabled("dashboardRow"));
        QVERIFY(enabled("logRow"));
        QVERIFY(!shown("runtimeUnavailable"));
        QCOMPARE(find<MiddleElidedLabel>("clusterLine")->fullText(), "Cluster: Default");
        QVERIFY(text("versionLabel").startsWith("Version "));
        // Showing the panel starts the dashboard watch.
        QVERIFY(waitUntil([&] { return f->dashboard->requestCount() > 0; }, 3s));
    }

    void startReadyStopThroughThePanel() {
        f->makeStores(f->runtime(QStringLiteral("echo TERM; sleep 0.5; exit 0")));
        makePanel();
        click("startButton");
        f->trackChild();
        QCOMPARE(text("phaseTitle"), "Starting");
        QCOMPARE(text("phaseDetail"), "Preparing the local node and dashboard.");
        QCOMPARE(symbol()->symbol(), "clock.fill");
        QVERIFY(symbol()->isPulsing() && symbol()->isAnimating());
        QVERIFY(!shown("startButton"));
        QVERIFY(shown("stopButton"));
        QVERIFY(!enabled("dashboardRow"));
        QVERIFY(waitUntil([&] { return f->log().contains("started"); }, 5s));

        f->dashboardStatus = [](int) { return 204; };
        QVERIFY(waitForTitle("Ready"));
        QCOMPARE(text("phaseDetail"), "The local Tavix dashboard is available.");
        QCOMPARE(symbol()->symbol(), "checkmark.circle.fill");
        QVERIFY(!symbol()->isAnimating());
        QVERIFY(enabled("dashboardRow"));
        click("dashboardRow");
        QCOMPARE(opened.urls, QList<QUrl>{QUrl("http://127.0.0.1:52415")});
        QVERIFY(!panel->isVisible());  // a row that leaves the panel closes it

        panel->show();
        click("stopButton");
        QCOMPARE(text("phaseTitle"), "Stopping");
        QCOMPARE(text("phaseDetail"), "Waiting for the local node to shut down safely.");
        QVERIFY(symbol()->isPulsing());
        QVERIFY(!shown("startButton") && !shown("stopButton"));
        QVERIFY(!enabled("dashboardRow"));
        f->dashboardStatus = [](int) { return 503; };
        QVERIFY(waitForTitle("Stopped"));
        QVERIFY(shown("startButton"));
        QCOMPARE(f->log().count("TERM"), 1);
    }

    void stopThatTimedOutKeepsItsMessageAndItsStopButton() {
        f->dashboardStatus = [](int) { return 204; };
        f->makeStores(f->runtime(QStringLiteral("echo TERM")), {}, RuntimeProcessTiming{50ms, 4});
        makePanel();
        click("startButton");
        f->trackChild();
        QVERIFY(waitForTitle("Ready"));
        click("stopButton");
        QVERIFY(waitForTitle("Needs attention"));
        QTest::qWait(500);  // ready ticks meanwhile must not hide the failure
        QCOMPARE(text("phaseTitle"), "Needs attention");
        QCOMPARE(text("phaseDetail"),
                 "Tavix did not finish shutting down. Check the runtime log before trying again.");
        QCOMPARE(symbol()->symbol(), "exclamationmark.triangle.fill");
        QVERIFY(!shown("startButton"));
        QVERIFY(shown("stopButton"));
        click("stopButton");  // may be retried: one more signal
        QVERIFY(waitUntil([&] { return f->log().count("TERM") == 2; }, 3s));
    }

    // The panel's height follows the rows it shows: when Start/Stop hides it shrinks (no
    // gap left where the button was) and grows back when a button returns. A panel built
    // fresh in the same phase is the measure of the right height. Opened above an icon at
    // the bottom of the screen, its bottom edge stays by the icon meanwhile.
    void heightFollowsTheStartStopRow() {
        f->makeStores(f->runtime(QStringLiteral("echo TERM; sleep 0.5; exit 0")));
        makePanel();
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect icon(screen.center().x(), screen.bottom() - 24, 22, 22);
        panel->hide();
        panel->showNear(icon);
        const int bottom = panel->geometry().bottom();
        QVERIFY(bottom < icon.top());
        // Sized as showing it would, but not shown: a second popup would close the first.
        const auto freshHeight = [&] {
            MenuBarPanel fresh(*f->runtimeStore, *f->updateStore, PanelActions{});
            fresh.adjustSize();
            return fresh.height();
        };
        const auto check = [&](int expectedHeight) {
            QVERIFY(panel->isVisible());
            QCOMPARE(panel->height(), expectedHeight);
            QCOMPARE(panel->geometry().bottom(), bottom);
        };
        const int withStart = panel->height();
        check(freshHeight());

        click("startButton");
        f->trackChild();
        QVERIFY(waitUntil([&] { return f->log().contains("started"); }, 5s));
        QVERIFY(shown("stopButton"));
        check(freshHeight());

        click("stopButton");
        QCOMPARE(text("phaseTitle"), "Stopping");
        QVERIFY(!shown("startButton") && !shown("stopButton"));
        check(freshHeight());
        QVERIFY(panel->height() < withStart);

        QVERIFY(waitForTitle("Stopped"));
        QVERIFY(shown("startButton"));
        check(withStart);
        check(freshHeight());
    }

    void runtimeStartedElsewhereIsReadyWithoutStartOrStop() {
        f->dashboardStatus = [](int) { return 204; };
        f->makeStores(f->runtime());
        makePanel();
        QVERIFY(waitForTitle("Ready"));
        QCOMPARE(text("phaseDetail"), "The local Tavix dashboard is available.");
        QVERIFY(!shown("startButton") && !shown("stopButton"));
        QVERIFY(enabled("dashboardRow"));
        QVERIFY(shown("foreignRuntime"));
        QCOMPARE(text("foreignRuntimeText"), "Another Tavix runtime is running on this computer");

        f->dashboardStatus = [](int) { return 503; };  // gone: Start is offered again
        QVERIFY(waitForTitle("Stopped"));
        QVERIFY(!shown("foreignRuntime"));
        QVERIFY(shown("startButton"));
    }

    void urlsThatNoBrowserOpensAreSaidInThePanel() {
        f->dashboardStatus = [](int) { return 204; };
        f->manifest = testing::manifestFor("1.4.0", 9);
        f->makeStores(f->runtime());
        makePanel();
        QVERIFY(waitForTitle("Ready"));
        QVERIFY(!shown("actionNotice"));

        opened.succeeds = false;
        click("dashboardRow");
        QCOMPARE(opened.urls.size(), 1);
        QVERIFY(panel->isVisible());  // stays open to say why nothing happened
        QVERIFY(shown("actionNotice"));
        QCOMPARE(text("actionNoticeText"),
                 "No web browser could be opened for http://127.0.0.1:52415. Open that "
                 "address in a browser yourself.");
        QCOMPARE(panel->height(), panel->sizeHint().height());  // the note fits in

        panel->hide();  // the next opening starts clean
        panel->show();
        QVERIFY(!shown("actionNotice"));

        f->openSucceeds = false;
        f->updateStore->checkNow();
        QVERIFY(waitUntil([&] { return f->updateStore->availableUpdate().has_value(); }, 5s));
        click("updateRow");
        const QUrl image = f->updateStore->availableUpdate()->diskImageURL;
        QCOMPARE(f->opened, QList<QUrl>{image});
        QVERIFY(panel->isVisible());
        QCOMPARE(text("actionNoticeText"), MenuBarPanel::openFailedMessage(image));
        QVERIFY(text("actionNoticeText").contains(image.toString()));

        f->openSucceeds = true;  // once a browser answers, the row closes the panel again
        click("updateRow");
        QVERIFY(!panel->isVisible());
    }

    void missingRuntimeIsSaidAndNotOffered() {
        f->makeStores(std::nullopt);
        makePanel();
        QVERIFY(shown("runtimeUnavailable"));
        QCOMPARE(find<QLabel>("runtimeUnavailableText")->text(), "Bundled runtime unavailable");
        QVERIFY(!shown("startButton") && !shown("stopButton"));
    }

    void updateRowChecksThenOffersTheDownload() {
        f->manifestDelay = 300ms;
        f->makeStores(f->runtime());
        makePanel();
        QCOMPARE(find<QPushButton>("updateRow")->text(), "Check for Updates\u2026");
        QVERIFY(enabled("updateRow"));
        f->manifest = testing::manifestFor("1.4.0", 9);
        click("updateRow");
        QCOMPARE(find<QPushButton>("updateRow")->text(), "Checking for Updates\u2026");
        QVERIFY(!enabled("updateRow"));
        QVERIFY(waitUntil([&] { return f->updateStore->availableUpdate().has_value(); }, 5s));
        QCOMPARE(find<QPushButton>("updateRow")->text(), "Download 1.4.0\u2026");
        QCOMPARE(find<SymbolButton>("updateRow")->symbol(), "arrow.down.circle");
        click("updateRow");
        QCOMPARE(f->opened, QList<QUrl>{f->updateStore->availableUpdate()->diskImageURL});
        QVERIFY(f->opened.first().toString().endsWith(
            "-linux-" + QSysInfo::currentCpuArchitecture() + ".AppImage"));
    }

    void clusterLineShowsTheActiveNamespaceElidedInTheMiddle() {
        const QString longName = "lab-" + QString(50, 'x') + "-north-wing";
        f->makeStores(f->runtime(), RuntimeLaunchConfiguration{std::nullopt, longName});
        makePanel();
        auto* line = find<MiddleElidedLabel>("clusterLine");
        QCOMPARE(line->fullText(), "Cluster: " + longName);
        QCOMPARE(line->toolTip(), longName);
        QVERIFY(line->text().startsWith("Cluster: lab-"));
        QVERIFY(line->text().contains(QChar(0x2026)));
        QVERIFY(line->text().endsWith("wing"));
        QVERIFY(line->fontMetrics().horizontalAdvance(line->text()) <=
                line->contentsRect().width());

        click("startButton");
        f->trackChild();
        QVERIFY(f->runtimeStore->setClusterNamespace("team-b"));
        QCOMPARE(line->toolTip(), longName);  // the running child's, until it stops
        f->runtimeStore->stop();
        QVERIFY(waitUntil([&] { return line->toolTip() == "team-b"; }, 5s));
    }

    void logSettingsAndQuitRows() {
        f->makeStores(f->runtime());
        makePanel();
        click("logRow");
        QCOMPARE(opened.revealed, QStringList{f->runtimeStore->appPaths().logFile()});
        panel->show();
        click("settingsRow");
        QCOMPARE(opened.settings, 1);
        QVERIFY(!panel->isVisible());
        panel->show();
        click("quitRow");
        QCOMPARE(f->terminations, 1);  // no child of ours: the app ends at once
        QApplication::setActiveWindow(panel.get());
        QTest::keyClick(panel.get(), Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(f->terminations, 2);
    }

    void accessibilityLabelNamesTheUpdateOrThePhase() {
        const AvailableUpdate update{"1.4.0", 9, QUrl("https://x/")};
        QCOMPARE(menuBarAccessibilityLabel(RuntimePhase::stopped(), std::nullopt),
                 "Tavix: Stopped");
        QCOMPARE(menuBarAccessibilityLabel(RuntimePhase::running(), std::nullopt), "Tavix: Ready");
        QCOMPARE(menuBarAccessibilityLabel(RuntimePhase::failed("x"), std::nullopt),
                 "Tavix: Needs attention");
        QCOMPARE(menuBarAccessibilityLabel(RuntimePhase::failed("x"), update),
                 "Tavix: update 1.4.0 available");

        // The icon's label follows the stores.
        f->makeStores(f->runtime());
        MenuBarIcon icon(*f->runtimeStore, *f->updateStore, std::nullopt);
        QCOMPARE(icon.accessibilityLabel(), "Tavix: Stopped");
        f->runtimeStore->start();
        f->trackChild();
        QCOMPARE(icon.accessibilityLabel(), "Tavix: Starting");
        f->manifest = testing::manifestFor("1.4.0", 9);
        f->updateStore->checkNow();
        QVERIFY(waitUntil(
            [&] { return icon.accessibilityLabel() == "Tavix: update 1.4.0 available"; }, 5s));
    }

    void iconFallsBackToThePawPrintWithoutTheImage() {
        f->makeStores(f->runtime());
        testing::writeFile(f->dir.filePath("TavixMenuBar.svg"),
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 18 18\">"
                           "<circle cx=\"9\" cy=\"9\" r=\"8\" fill=\"currentColor\"/></svg>");
        QDir(f->dir.path()).mkpath("empty");
        QDir(f->dir.path()).mkpath("broken");
        testing::writeFile(f->dir.filePath("broken/TavixMenuBar.svg"), "not an image");
        const struct {
            std::optional<QString> resources;
            bool fallback;
        } cases[] = {{f->dir.path(), false},
                     {f->dir.filePath("empty"), true},
                     {f->dir.filePath("broken"), true},
                     {std::nullopt, true}};
        QImage withImage;
        for (const auto& c : cases) {
            MenuBarIcon icon(*f->runtimeStore, *f->updateStore, loadApplicationIcon(c.resources));
            QCOMPARE(icon.usesFallbackSymbol(), c.fallback);
            const QImage drawn = icon.icon().pixmap(MenuBarIcon::kIconSize).toImage();
            QVERIFY(!drawn.isNull());
            if (!c.fallback) withImage = drawn;
            if (c.fallback) QVERIFY(drawn != withImage);  // the paw print, not the image
        }
    }
};

QTEST_MAIN(PanelTest)
#include "panel_test.moc"
