#include "desktop/core/async.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tavix::desktop {

CancellationToken::CancellationToken() : m_state(std::make_shared<detail::CancellationState>()) {}

void CancellationToken::cancel() const {
    if (m_state->cancelled) return;
    m_state->cancelled = true;
    emit m_state->cancelRequested();
}

SleepUntil::SleepUntil(std::chrono::steady_clock::time_point deadline, CancellationToken token)
    : m_state(std::make_unique<State>()) {
    m_state->deadline = deadline;
    m_state->token = std::move(token);
    m_state->timer.setSingleShot(true);
    // Coarse timers may drift by 5%, which over six hours is many minutes.
    m_state->timer.setTimerType(Qt::PreciseTimer);
}

void SleepUntil::await_suspend(std::coroutine_handle<> handle) {
    State* state = m_state.get();
    state->handle = handle;
    QObject::connect(
        &state->timer, &QTimer::timeout, &state->timer, [state] { state->finish(true); },
        Qt::QueuedConnection);
    QObject::connect(
        state->token.state(), &detail::CancellationState::cancelRequested, &state->timer,
        [state] { state->finish(false); }, Qt::QueuedConnection);
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
        state->deadline - std::chrono::steady_clock::now());
    state->timer.start(std::max(remaining, std::chrono::milliseconds(0)));
}

void SleepUntil::State::finish(bool hasElapsed) {
    if (resumed) return;
    resumed = true;
    elapsed = hasElapsed;
    timer.stop();
    handle.resume();  // may destroy this state
}

namespace {

// Waits for a reply's `finished`, or for its destruction (its session went away).
// Heap state, so the awaiter may be moved before it suspends.
class ReplyFinished {
  public:
    explicit ReplyFinished(QNetworkReply* reply) : m_state(std::make_unique<State>()) {
        m_state->reply = reply;
    }

    bool await_ready() const noexcept { return !m_state->reply || m_state->reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        State* state = m_state.get();
        state->handle = handle;
        QObject::connect(
            state->reply, &QNetworkReply::finished, &state->context, [state] { state->resume(); },
            Qt::QueuedConnection);
        QObject::connect(
            state->reply, &QObject::destroyed, &state->context, [state] { state->resume(); },
            Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}

  private:
    struct State {
        QPointer<QNetworkReply> reply;
        QObject context;
        std::coroutine_handle<> handle;
        bool resumed = false;
        void resume() {
            if (resumed) return;
            resumed = true;
            handle.resume();
        }
    };
    std::unique_ptr<State> m_state;
};

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

}  // namespace

namespace {

// One exchange: a GET, or a POST when `postBody` is given.
QCoro::Task<HttpResult> httpExchange(QPointer<QNetworkAccessManager> session,
                                     QNetworkRequest request, std::optional<QByteArray> postBody,
                                     std::chrono::milliseconds timeout, CancellationToken token,
                                     BodyLimit limit) {
    HttpResult result;
    if (token.isCancelled() || !session) {
        result.error = QNetworkReply::OperationCanceledError;
        result.cancelled = true;
        co_return result;
    }
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(postBody ? session->post(request, *postBody)
                                                                : session->get(request));
    QPointer<QNetworkReply> guard(reply.get());
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, guard, [&result, guard] {
        result.timedOut = true;
        if (guard) guard->abort();
    });
    const auto onCancel = QObject::connect(
        token.state(), &detail::CancellationState::cancelRequested, guard, [&result, guard] {
            result.cancelled = true;
            if (guard) guard->abort();
        });
    // The body is taken as it arrives, so the reply's own buffer never holds more than
    // one network read, and an oversized answer is cut off as soon as it shows.
    const auto refuse = [&result, guard] {
        result.tooLarge = true;
        result.body.clear();
        if (guard) guard->abort();
    };
    const auto onHeaders =
        QObject::connect(guard, &QNetworkReply::metaDataChanged, guard, [&, guard] {
            const QVariant length = guard->header(QNetworkRequest::ContentLengthHeader);
            if (limit.keep && length.isValid() && length.toLongLong() > limit.maxBytes) refuse();
        });
    const auto onData = QObject::connect(guard, &QNetworkReply::readyRead, guard, [&, guard] {
        if (result.tooLarge) return;
        if (!limit.keep) {
            guard->skip(guard->bytesAvailable());
            return;
        }
        result.body += guard->readAll();
        if (result.body.size() > limit.maxBytes) refuse();
    });
    deadline.start(timeout);

    co_await ReplyFinished(reply.get());
    deadline.stop();
    // `result` and `limit` die with this frame.
    QObject::disconnect(onCancel);
    QObject::disconnect(onHeaders);
    QObject::disconnect(onData);
    if (!guard) {  // the session was destroyed and took the reply with it
        reply.release();
        result.error = QNetworkReply::OperationCanceledError;
        result.cancelled = true;
        co_return result;
    }
    result.error = reply->error();
    result.errorString = reply->errorString();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) result.status = status.toInt();
    if (!result.tooLarge && limit.keep && reply->isOpen()) {  // an aborted reply is closed
        result.body += reply->readAll();
        if (result.body.size() > limit.maxBytes) {
            result.tooLarge = true;
            result.body.clear();
        }
    }
    if (result.timedOut) result.error = QNetworkReply::TimeoutError;
    co_return result;
}

}  // namespace

QCoro::Task<HttpResult> httpGet(QPointer<QNetworkAccessManager> session, QNetworkRequest request,
                                std::chrono::milliseconds timeout, CancellationToken token,
                                BodyLimit limit) {
    co_return co_await httpExchange(std::move(session), std::move(request), std::nullopt, timeout,
                                    std::move(token), limit);
}

QCoro::Task<HttpResult> httpPost(QPointer<QNetworkAccessManager> session, QNetworkRequest request,
                                 QByteArray body, std::chrono::milliseconds timeout,
                                 CancellationToken token, BodyLimit limit) {
    co_return co_await httpExchange(std::move(session), std::move(request), std::move(body),
                                    timeout, std::move(token), limit);
}

QNetworkAccessManager* sharedNetworkSession() {
    static QPointer<QNetworkAccessManager> session;
    if (!session) session = new QNetworkAccessManager(QCoreApplication::instance());
    return session;
}

}  // namespace tavix::desktop
