// The cluster settings window against the real runtime store: typing, saving, the
// default network, the restart note, a pinned build, a settings file that cannot be
// written, and the login entry.
#include "desktop/app/namespace_settings_window.h"
#include "desktop/app/tests/app_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace tavix::desktop;
using namespace tavix::desktop::ui;
using namespace std::chrono_literals;
using testing::waitUntil;

class SettingsTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<testing::AppFixture> f;
    std::unique_ptr<NamespaceSettingsWindow> window;

    void makeWindow() {
        window = std::make_unique<NamespaceSettingsWindow>(*f->runtimeStore,
                                                           Autostart(f->dir.filePath("xdg-config")),
                                                           "/opt/Tavix Desktop/bin/tavix-desktop");
        window->present();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    template <typename T = QWidget>
    T* find(const char* name) const {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    QLineEdit* field() const { return find<QLineEdit>("namespaceField"); }
    bool noteShown() const { return find("namespaceNote")->isVisibleTo(window.get()); }
    QString note() const { return find<QLabel>("namespaceNoteText")->text(); }
    QColor noteColor() const {
        return find<QLabel>("namespaceNoteText")->palette().color(QPalette::WindowText);
    }
    void type(const QString& text) {
        field()->clear();
        QTest::keyClicks(field(), text);
    }
    void click(const char* name) { QTest::mouseClick(find(name), Qt::LeftButton); }

  private slots:
    void init() { f = std::make_unique<testing::AppFixture>(); }
    void cleanup() {
        window.reset();
        f.reset();
    }

    void savingTrimsAndBadTextIsExplainedInRed() {
        f->makeStores(f->runtime());
        makeWindow();
        QCOMPARE(field()->text(), "");
        QVERIFY(!noteShown());
        type("  team-a  ");
        click("saveButton");
        QCOMPARE(field()->text(), "team-a");
        QVERIFY(!noteShown());
        QCOMPARE(f->defaults->value(kCustomNamespaceKey).toString(), "team-a");

        type("team a");
        QTest::keyClick(field(), Qt::Key_Return);  // Return saves as the button does
        QVERIFY(noteShown());
        QCOMPARE(note(), "Use letters, numbers, periods, underscores, colons, or hyphens.");
        QVERIFY(noteColor().red() > 150 && noteColor().green() < 100);
        QCOMPARE(field()->text(), "team a");  // kept for fixing
        QCOMPARE(f->defaults->value(kCustomNamespaceKey).toString(), "team-a");

        type(QString(65, 'a'));
        click("saveButton");
        QCOMPARE(note(), "Use 64 characters or fewer.");
        type("team-b");
        click("saveButton");
        QVERIFY(!noteShown());
        QCOMPARE(f->runtimeStore->launchConfiguration().customNamespace, "team-b");

        // Reopened, the field shows what is in force; nothing else was saved meanwhile.
        window->close();
        window->present();
        QCOMPARE(field()->text(), "team-b");
    }

    void useDefaultWhileACustomRuntimeRunsAsksForARestart() {
        f->makeStores(f->runtime(),
                      RuntimeLaunchConfiguration{std::nullopt, QStringLiteral("team-a")});
        f->defaults->setValue(kCustomNamespaceKey, "team-a");
        f->runtimeStore->start();
        f->trackChild();
        makeWindow();
        QCOMPARE(field()->text(), "team-a");
        QVERIFY(!noteShown());
        click("useDefaultButton");
        QCOMPARE(field()->text(), "");
        QVERIFY(!f->defaults->contains(kCustomNamespaceKey));
        QVERIFY(noteShown());
        QCOMPARE(note(), "Restart Tavix to apply the new namespace.");
        f->runtimeStore->stop();
        QVERIFY(waitUntil([&] { return !noteShown(); }, 5s));
    }

    void pinnedBuildLocksTheField() {
        f->makeStores(f->runtime(), RuntimeLaunchConfiguration{QStringLiteral("approved lab"),
                                                               QStringLiteral("mine")});
        makeWindow();
        QCOMPARE(field()->text(), "approved lab");
        QVERIFY(!field()->isEnabled());
        QVERIFY(find("saveButton") == nullptr && find("useDefaultButton") == nullptr);
        auto* pinned = find("pinnedNote");
        QVERIFY(pinned && pinned->isVisibleTo(window.get()));
        QVERIFY(pinned->findChildren<QLabel*>().last()->text() ==
                "This internal build is pinned to its approved cluster.");
    }

    void aSaveTheDiskRefusesIsShownAndNotPretended() {
        testing::writeFile(f->dir.filePath("blocker"), "a file where a folder should be");
        f->defaults = std::make_shared<QSettings>(
            f->dir.filePath("blocker/Tavix/TavixDesktop.conf"), QSettings::IniFormat);
        f->makeStores(f->runtime());
        makeWindow();
        type("team-a");
        click("saveButton");
        QVERIFY(noteShown());
        QVERIFY(note().startsWith("Tavix could not save the namespace to "));
        QCOMPARE(field()->text(), "team-a");
        QCOMPARE(f->runtimeStore->launchConfiguration().customNamespace, std::nullopt);
    }

    void launchAtLoginIsOffUntilTurnedOn() {
        f->makeStores(f->runtime());
        makeWindow();
        auto* box = find<QCheckBox>("launchAtLogin");
        const QString entry = f->dir.filePath("xdg-config/autostart/tavix-desktop.desktop");
        QVERIFY(!box->isChecked());
        QVERIFY(!QFileInfo::exists(entry));
        box->click();
        QVERIFY(QFileInfo::exists(entry));
        const QByteArray written = testing::readFile(entry);
        QVERIFY(written.contains("Exec=\"/opt/Tavix Desktop/bin/tavix-desktop\"\n"));
        QVERIFY(written.startsWith("[Desktop Entry]\n"));
        box->click();
        QVERIFY(!QFileInfo::exists(entry));
        QVERIFY(Autostart::entry("/a/$b%c\"d").contains("Exec=\"/a/\\$b%%c\\\"d\"\n"));
        QVERIFY(!find("launchAtLoginNote")->isVisibleTo(window.get()));
    }

    void launchAtLoginThatCannotBeWrittenIsSaid() {
        f->makeStores(f->runtime());
        // A file where the autostart folder should be: the entry cannot be written.
        QVERIFY(QDir().mkpath(f->dir.filePath("xdg-config")));
        testing::writeFile(f->dir.filePath("xdg-config/autostart"), "not a folder");
        makeWindow();
        auto* box = find<QCheckBox>("launchAtLogin");
        auto* note = find("launchAtLoginNote");
        QVERIFY(!note->isVisibleTo(window.get()));
        box->click();
        QVERIFY(!box->isChecked());  // what is really on disk
        QVERIFY(note->isVisibleTo(window.get()));
        const QString entry = f->dir.filePath("xdg-config/autostart/tavix-desktop.desktop");
        QCOMPARE(find<QLabel>("launchAtLoginNoteText")->text(),
                 "Tavix could not write " + entry + ", so it will not open when you log in.");

        QVERIFY(
            QFile::remove(f->dir.filePath("xdg-config/autostart")));  // fixed: the next try works
        box->click();
        QVERIFY(box->isChecked());
        QVERIFY(QFileInfo::exists(entry));
        QVERIFY(!note->isVisibleTo(window.get()));
    }
};

QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
