#include "desktop/app/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace tavix::desktop::ui {

Autostart::Autostart(QString configDirectory)
    : m_configDirectory(configDirectory.isEmpty() ? QStandardPaths::writableLocation(
                                                        QStandardPaths::GenericConfigLocation)
                                                  : std::move(configDirectory)) {}

QString Autostart::entryPath() const {
    return m_configDirectory + QStringLiteral("/autostart/tavix-desktop.desktop");
}

bool Autostart::isEnabled() const {
    return QFileInfo::exists(entryPath());
}

QString Autostart::entry(const QString& executable) {
    // Exec quoting of the desktop entry format: the path in double quotes, with the
    // characters that are special inside them escaped.
    QString quoted = executable;
    for (const char* special : {"\\", "\"", "`", "$"}) {
        quoted.replace(QLatin1String(special), QLatin1String("\\") + QLatin1String(special));
    }
    quoted.replace(QLatin1String("%"), QLatin1String("%%"));
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Tavix\n"
               "Comment=Join this computer to a Tavix cluster from the system tray\n"
               "Exec=\"%1\"\n"
               "Icon=tavix-desktop\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n")
        .arg(quoted);
}

bool Autostart::setEnabled(bool enabled, const QString& executable) const {
    const QString path = entryPath();
    if (!enabled) return !QFileInfo::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(entry(executable).toUtf8());
    return file.commit();
}

}  // namespace tavix::desktop::ui
