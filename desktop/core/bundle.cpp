#include "desktop/core/bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace tavix::desktop {

std::optional<QJsonObject> loadInfoDictionary(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject()) return std::nullopt;
    return document.object();
}

std::optional<QJsonObject> bundleInfoDictionary() {
    return loadInfoDictionary(QString::fromLatin1(kInfoDictionaryResource));
}

std::optional<QString> bundleResourcesDirectory() {
    if (!QCoreApplication::instance()) return std::nullopt;
    const QString programDirectory = QCoreApplication::applicationDirPath();
    const QString installed =
        QDir::cleanPath(programDirectory + QStringLiteral("/../share/tavix-desktop"));
    if (QFileInfo(installed).isDir()) return installed;
    return programDirectory;
}

namespace {

bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

}  // namespace

std::optional<QString> resolveRuntimeExecutable(const Environment& environment,
                                                const std::optional<QString>& resourcesDirectory) {
    const QString override = environment.value(QString::fromLatin1(kRuntimeOverrideVariable));
    // Made absolute here: the child starts in its own working directory, where a
    // relative path would name another file or none.
    if (!override.isEmpty() && isExecutableFile(override))
        return QFileInfo(override).absoluteFilePath();
    if (resourcesDirectory) {
        const QString shipped =
            QDir::cleanPath(*resourcesDirectory + QStringLiteral("/Runtime/Tavix"));
        if (isExecutableFile(shipped)) return shipped;
    }
    return std::nullopt;
}

std::optional<QString> resolveRuntimeExecutable() {
    return resolveRuntimeExecutable(RuntimeEnvironment::current(), bundleResourcesDirectory());
}

}  // namespace tavix::desktop
