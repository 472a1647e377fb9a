#include "desktop/app/workspace.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>

namespace tavix::desktop::ui {

namespace {
// A file manager that is slow to start still gets a few seconds; past that the user is
// better served by the plain folder.
constexpr int kFileManagerTimeoutMs = 5000;
}  // namespace

bool openWithDefaultHandler(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

void revealInFileManager(const QString& file, UrlOpener fallback, QDBusConnection bus) {
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(file).absolutePath());
    if (!bus.isConnected()) {
        if (fallback) fallback(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kFileManagerTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder, fallback = std::move(fallback)] {
                         if (watcher->isError() && fallback) fallback(folder);
                         watcher->deleteLater();
                     });
}

}  // namespace tavix::desktop::ui
