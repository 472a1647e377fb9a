#pragma once
// The desktop's workspace operations: open a URL with its default handler, and show a
// file selected in the file manager.

#include <QDBusConnection>
#include <QString>
#include <QUrl>

#include <functional>

namespace tavix::desktop::ui {

// Answers whether a handler took the URL; false means the user saw nothing happen.
using UrlOpener = std::function<bool(const QUrl&)>;

// Opens with the system's default handler (the browser for http and https).
bool openWithDefaultHandler(const QUrl& url);

// Asks the file manager over D-Bus (org.freedesktop.FileManager1 ShowItems) to show
// `file` selected. When no file manager answers on `bus`, `fallback` opens the folder
// holding the file instead. Returns at once; the answer comes later on the event loop.
void revealInFileManager(const QString& file, UrlOpener fallback = openWithDefaultHandler,
                         QDBusConnection bus = QDBusConnection::sessionBus());

}  // namespace tavix::desktop::ui
