#pragma once
// Main-thread suspension points for the stores' tasks: a shared cancellation flag, a
// sleep on the monotonic clock that a cancellation interrupts, and an HTTP exchange
// with a deadline. Every resumption is posted through the event loop, never run from
// inside the signal that caused it, so a task may destroy what woke it.

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

namespace tavix::desktop {

namespace detail {
class CancellationState : public QObject {
    Q_OBJECT
  public:
    bool cancelled = false;
  signals:
    void cancelRequested();
};
}  // namespace detail

// A flag shared by a task and whoever may cancel it. Copies share the flag. Created,
// cancelled and read on the main thread only.
class CancellationToken {
  public:
    CancellationToken();
    void cancel() const;
    bool isCancelled() const { return m_state->cancelled; }
    detail::CancellationState* state() const { return m_state.get(); }

  private:
    std::shared_ptr<detail::CancellationState> m_state;
};

// co_await SleepUntil(deadline, token): true when the deadline passed, false when the
// token was cancelled first (or already was). Its state lives on the heap so the
// awaiter may be moved before it suspends.
class SleepUntil {
  public:
    SleepUntil(std::chrono::steady_clock::time_point deadline, CancellationToken token);

    bool await_ready() const noexcept { return m_state->token.isCancelled(); }
    void await_suspend(std::coroutine_handle<> handle);
    bool await_resume() const noexcept { return m_state->elapsed; }

  private:
    struct State {
        std::chrono::steady_clock::time_point deadline;
        CancellationToken token;
        QTimer timer;
        std::coroutine_handle<> handle;
        bool resumed = false;
        bool elapsed = false;
        void finish(bool elapsed);
    };
    std::unique_ptr<State> m_state;
};

inline SleepUntil sleepFor(std::chrono::milliseconds duration,
                           CancellationToken token = CancellationToken()) {
    return SleepUntil(std::chrono::steady_clock::now() + duration, std::move(token));
}

// How much of an answer's body is kept. The server decides how much it sends, so no
// body is ever read into memory without a bound.
struct BodyLimit {
    qint64 maxBytes = 0;  // keep: an answer announcing or sending more is aborted (tooLarge)
    bool keep = true;     // false: the body is read and thrown away as it arrives

    static BodyLimit atMost(qint64 bytes) { return {bytes, true}; }
    static BodyLimit discard() { return {0, false}; }
};

// The outcome of one HTTP exchange. `status` is present exactly when an HTTP answer
// arrived (whatever its code); `error` is Qt's view, which also flags 4xx/5xx answers.
struct HttpResult {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    std::optional<int> status;
    QByteArray body;
    bool timedOut = false;
    bool cancelled = false;
    bool tooLarge = false;  // the body passed the limit; `body` holds nothing useful
};

// Sends `request` as a GET with `session` and waits for the whole answer. The exchange
// is aborted when `timeout` passes, `token` is cancelled or the body passes `limit`; it
// never throws.
QCoro::Task<HttpResult> httpGet(QPointer<QNetworkAccessManager> session, QNetworkRequest request,
                                std::chrono::milliseconds timeout, CancellationToken token,
                                BodyLimit limit);

// The same as a POST of `body` (sent as `request`'s content type says).
QCoro::Task<HttpResult> httpPost(QPointer<QNetworkAccessManager> session, QNetworkRequest request,
                                 QByteArray body, std::chrono::milliseconds timeout,
                                 CancellationToken token, BodyLimit limit);

// The process-wide HTTP session, created on first use on the main thread and owned by
// the application object.
QNetworkAccessManager* sharedNetworkSession();

}  // namespace tavix::desktop
