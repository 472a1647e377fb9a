#pragma once
// What "Open Dashboard" hands the browser. The node's data answers only to its run's
// access token, which the runtime keeps owner-only beside its key. The token never
// goes on a browser's command line (every account on the machine can read those):
// the app sends it to the node and opens the one-time sign-in link the node answers
// with. Without a token file or a good answer it opens the plain address, and the
// page says how to get in.

#include "desktop/core/async.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>

class QNetworkAccessManager;

namespace tavix::desktop {

class DashboardLink {
  public:
    static constexpr std::chrono::milliseconds kRequestTimeout{2000};
    // A token is 43 characters; anything much longer is not one.
    static constexpr qint64 kMaxTokenBytes = 256;
    static constexpr qint64 kMaxAnswerBytes = 4096;

    // Where the runtime started with no arguments keeps its token:
    // $XDG_STATE_HOME/tavix/dashboard.token (~/.local/state by default).
    static QString defaultTokenFile();

    // Whether `tokenFile` holds something that can be a token (when it does not,
    // linkFor answers the plain address without asking the node).
    static bool hasToken(const QString& tokenFile);

    // The link to open for `dashboard` (the page's address): a sign-in link on the same
    // address when the node gives one, else `dashboard` itself.
    static QCoro::Task<QUrl> linkFor(QUrl dashboard, QString tokenFile,
                                     QPointer<QNetworkAccessManager> session);
};

}  // namespace tavix::desktop
