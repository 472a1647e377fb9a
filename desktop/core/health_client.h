#pragma once
// Does the runtime's dashboard answer right now? One GET, 1.5 s at most, never cached,
// any 2xx means ready. It has no state and never fails: every problem answers false.
//
// The dashboard is on this machine's loopback and is asked every two seconds for the
// life of the app, so the probe is a plain non-blocking socket on the main thread
// rather than a request through the HTTP session (which hands each request to a worker
// thread and back, and costs several times the CPU for the same answer).

#include "desktop/core/async.h"

#include <QCoro/QCoroTask>
#include <QUrl>

#include <chrono>

namespace tavix::desktop {

class RuntimeHealthClient {
  public:
    // Long enough for a busy local server, short enough to finish inside a 2 s tick.
    static constexpr std::chrono::milliseconds kProbeTimeout{1500};

    // Plain http to an address given as a number (the dashboard's URL); anything else
    // answers false.
    QCoro::Task<bool> isReady(QUrl url, CancellationToken token = CancellationToken()) const;
};

}  // namespace tavix::desktop
