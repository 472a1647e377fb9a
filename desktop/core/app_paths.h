#pragma once
// Where the runtime's files live for this user: its log and its working directory.
// The Library directory maps to $XDG_STATE_HOME and Application Support to
// $XDG_DATA_HOME, so the log lands in ~/.local/state/Logs/Tavix by default.

#include "desktop/core/platform_error.h"

#include <QMetaType>
#include <QString>
#include <QUrl>

#include <expected>
#include <optional>

namespace tavix::desktop {

class AppPaths {
  public:
    // Either directory, when given, replaces the user's own; the app passes neither.
    explicit AppPaths(std::optional<QString> libraryDirectory = std::nullopt,
                      std::optional<QString> applicationSupportDirectory = std::nullopt);

    const QString& logDirectory() const { return m_logDirectory; }
    const QString& logFile() const { return m_logFile; }
    const QString& runtimeWorkingDirectory() const { return m_runtimeWorkingDirectory; }
    // The app's note of the runtime it started (in the state folder, beside the logs).
    const QString& runtimeRecordFile() const { return m_runtimeRecordFile; }

    // The runtime's local dashboard, and the path that answers when it is ready.
    static QUrl dashboardURL();
    static QUrl healthURL();

    // Creates the working and log directories and an empty log file if there is none.
    // An existing log is never touched.
    std::expected<void, PlatformError> prepareRuntimeDirectories() const;

    bool operator==(const AppPaths&) const = default;

  private:
    QString m_logDirectory;
    QString m_logFile;
    QString m_runtimeWorkingDirectory;
    QString m_runtimeRecordFile;
};

}  // namespace tavix::desktop

Q_DECLARE_METATYPE(tavix::desktop::AppPaths)
