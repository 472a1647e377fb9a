#include "desktop/core/app_paths.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tavix::desktop {

PlatformError PlatformError::fromErrno(int code, const QString& context) {
    return PlatformError{
        code, context + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code))};
}

namespace {

// An XDG base directory counts only when it is absolute; relative values are invalid.
std::optional<QString> xdgDirectory(const char* variable, const char* fallbackUnderHome) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        return QDir::cleanPath(home + QLatin1Char('/') + QLatin1String(fallbackUnderHome));
    return std::nullopt;
}

QString join(const QString& directory, const QString& tail) {
    return QDir::cleanPath(directory + QLatin1Char('/') + tail);
}

std::expected<void, PlatformError> createDirectory(const QString& path) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path.toStdString()), error);
    if (error) {
        return std::unexpected(PlatformError{
            error.value(), QStringLiteral("Could not create the folder %1: %2")
                               .arg(path, QString::fromLocal8Bit(error.message().c_str()))});
    }
    return {};
}

}  // namespace

AppPaths::AppPaths(std::optional<QString> libraryDirectory,
                   std::optional<QString> applicationSupportDirectory) {
    const QString library = libraryDirectory
                                ? *libraryDirectory
                                : xdgDirectory("XDG_STATE_HOME", ".local/state")
                                      .value_or(join(QDir::homePath(), QStringLiteral("Library")));
    const QString support =
        applicationSupportDirectory
            ? *applicationSupportDirectory
            : xdgDirectory("XDG_DATA_HOME", ".local/share")
                  .value_or(join(library, QStringLiteral("Application Support")));
    m_logDirectory = join(library, QStringLiteral("Logs/Tavix"));
    m_logFile = join(m_logDirectory, QStringLiteral("tavix-runtime.log"));
    m_runtimeWorkingDirectory = join(support, QStringLiteral("Tavix/Runtime"));
    m_runtimeRecordFile = join(library, QStringLiteral("Tavix/runtime.json"));
}

QUrl AppPaths::dashboardURL() {
    return QUrl(QStringLiteral("http://127.0.0.1:52415"));
}

QUrl AppPaths::healthURL() {
    return QUrl(QStringLiteral("http://127.0.0.1:52415/node_id"));
}

std::expected<void, PlatformError> AppPaths::prepareRuntimeDirectories() const {
    if (auto made = createDirectory(m_runtimeWorkingDirectory); !made) return made;
    if (auto made = createDirectory(m_logDirectory); !made) return made;
    if (QFileInfo::exists(m_logFile)) return {};
    // No O_TRUNC: should the file appear meanwhile, it is still left as it is.
    const int fd =
        ::open(QFile::encodeName(m_logFile).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(PlatformError::fromErrno(
            errno, QStringLiteral("Could not create the runtime log %1").arg(m_logFile)));
    }
    ::close(fd);
    return {};
}

}  // namespace tavix::desktop
