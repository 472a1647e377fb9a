// The app shell with its real tray icon, panel and settings window, on stores wired to
// local stand-ins: a script runtime whose answer to SIGTERM a file decides, a dashboard
// and a release server on loopback. The screenshot test drives it under Xvfb with real
// clicks; it asks this program where things are and what they show, one line per
// command on standard input:
//
//   tray | menu | rect <objectName> | state | dashboard <status> | manifest <version> <build>
//
// Options: --dir <folder> (runtime, log, settings), --dark (a dark palette).
#include "desktop/app/menu_bar_icon.h"
#include "desktop/app/namespace_settings_window.h"
#include "desktop/app/tavix_desktop_app.h"
#include "desktop/app/tests/app_fixture.h"

#include <QApplication>
#include <QMenu>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTextStream>

#include <unistd.h>
#include <cstdio>

using namespace tavix::desktop;
using namespace tavix::desktop::ui;

namespace {

QPalette darkPalette() {
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2e), base(0x1e, 0x1e, 0x20), text(0xec, 0xec, 0xee);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xf0));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Mid, QColor(0x5a, 0x5a, 0x60));
    p.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x45));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0xa0));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x86));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x86));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x86));
    return p;
}

QString rectText(const QRect& r) {
    return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("--dark"))) QApplication::setPalette(darkPalette());
    const QString dir = args.value(args.indexOf(QStringLiteral("--dir")) + 1);
    if (!args.contains(QStringLiteral("--dir")) || dir.isEmpty()) {
        std::fprintf(stderr, "usage: %s --dir <folder> [--dark]\n", argv[0]);
        return 2;
    }

    testing::AppFixture f;
    const QString mode = dir + QStringLiteral("/term-mode");
    testing::writeFile(mode, "exit\n");
    const QString runtime =
        testing::writeScript(dir, QStringLiteral("Tavix"),
                             QStringLiteral("trap 'case $(cat \"%1\") in ignore) ;; slow) sleep 3; "
                                            "exit 0;; *) exit 0;; esac' TERM\n"
                                            "echo started\nwhile :; do sleep 0.05; done")
                                 .arg(mode));
    f.defaults = std::make_shared<QSettings>(dir + QStringLiteral("/TavixDesktop.conf"),
                                             QSettings::IniFormat);
    // Two seconds for a stop instead of ten, so "needs attention" is reached quickly.
    f.makeStores(runtime, RuntimeLaunchConfiguration{std::nullopt, QStringLiteral("team-a")},
                 RuntimeProcessTiming{std::chrono::milliseconds(100), 20});
    std::optional<QString> resources =
        QCoreApplication::applicationDirPath() + QStringLiteral("/..");
    TavixDesktopApp shell(
        {std::move(f.runtimeStore), std::move(f.updateStore)},
        ShellOptions{.resourcesDirectory = resources,
                     .actions = {[](const QUrl&) { return true; }, [](const QString&) {}, {}},
                     .autostart = Autostart(dir + QStringLiteral("/config")),
                     .executable = QStringLiteral("/usr/bin/tavix-desktop")});
    shell.start();

    QTextStream out(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        for (const QString& line :
             QString::fromUtf8(buffer, n).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            const QString command = words.value(0);
            if (command == QLatin1String("tray")) {
                out << "tray " << (shell.icon().isVisible() ? 1 : 0) << ' '
                    << rectText(shell.icon().geometry()) << ' ' << shell.icon().accessibilityLabel()
                    << Qt::endl;
            } else if (command == QLatin1String("menu")) {
                const QMenu& menu = shell.icon().contextMenu();
                out << "menu " << (menu.isVisible() ? 1 : 0) << ' ' << rectText(menu.geometry())
                    << Qt::endl;
            } else if (command == QLatin1String("rect")) {
                QWidget* widget = shell.panel().objectName() == words.value(1) ? &shell.panel()
                                  : shell.settingsWindow().objectName() == words.value(1)
                                      ? static_cast<QWidget*>(&shell.settingsWindow())
                                      : shell.panel().findChild<QWidget*>(words.value(1));
                if (!widget) widget = shell.settingsWindow().findChild<QWidget*>(words.value(1));
                if (!widget || !widget->isVisible()) {
                    out << "rect none" << Qt::endl;
                } else {
                    out << "rect "
                        << rectText(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()))
                        << Qt::endl;
                }
            } else if (command == QLatin1String("state")) {
                const auto& update = shell.updateStore().availableUpdate();
                out << "state phase=" << shell.runtimeStore().phase().title().replace(' ', '_')
                    << " panel=" << (shell.panel().isVisible() ? 1 : 0)
                    << " window=" << (shell.panel().isWindowMode() ? 1 : 0)
                    << " settings=" << (shell.settingsWindow().isVisible() ? 1 : 0)
                    << " update=" << (update ? update->version : QStringLiteral("none"))
                    << " owns=" << (shell.runtimeStore().ownsRunningProcess() ? 1 : 0) << Qt::endl;
            } else if (command == QLatin1String("dashboard")) {
                const int status = words.value(1).toInt();
                f.dashboardStatus = [status](int) { return status; };
                out << "ok" << Qt::endl;
            } else if (command == QLatin1String("manifest")) {
                f.manifest = testing::manifestFor(words.value(1), words.value(2).toLongLong());
                out << "ok" << Qt::endl;
            } else {
                out << "unknown " << command << Qt::endl;
            }
        }
    });
    return app.exec();
}
