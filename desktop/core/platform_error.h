#pragma once
// Failures that come from the operating system (files, process creation) keep the
// platform's own wording; the stores show that text as it is.

#include <QString>

namespace tavix::desktop {

struct PlatformError {
    int code = 0;  // errno, or 0 when the platform gave none
    QString description;

    static PlatformError fromErrno(int code, const QString& context);
    bool operator==(const PlatformError&) const = default;
};

// The failure of a task that was cancelled while it waited.
struct CancellationError {
    static QString description() { return QStringLiteral("The operation was cancelled."); }
    bool operator==(const CancellationError&) const = default;
};

}  // namespace tavix::desktop
