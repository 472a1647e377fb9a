#pragma once
// Does the runtime's dashboard answer right now? One GET, 1.5 s at most, never cached,
// any 2xx means ready. It has no state and never fails: every problem answers false.

#include "desktop/core/async.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>

#include <chrono>

namespace tavix::desktop {

class RuntimeHealthClient {
public:
    // Long enough for a busy local server, short enough to finish inside a 2 s tick.
    static constexpr std::chrono::milliseconds kProbeTimeout{1500};

    explicit RuntimeHealthClient(QNetworkAccessManager* session = sharedNetworkSession())
        : m_session(session) {}

    QCoro::Task<bool> isReady(QUrl url, CancellationToken token = CancellationToken()) const;

    QNetworkAccessManager* session() const { return m_session; }

private:
    QPointer<QNetworkAccessManager> m_session;
};

}  // namespace tavix::desktop
