#include "desktop/core/dashboard_link.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>

namespace tavix::desktop {
namespace {

QByteArray readToken(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray token = file.read(DashboardLink::kMaxTokenBytes + 1).trimmed();
    if (token.size() > DashboardLink::kMaxTokenBytes) return {};
    // URL-safe base64 only: anything else cannot be a token, and must not reach a header.
    for (const char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return {};
    }
    return token;
}

// The answer's link, if it is a sign-in link to the page we asked about: never another
// address, scheme or path, whatever the answer says.
QUrl signInLink(const HttpResult& answer, const QUrl& dashboard) {
    if (answer.status != 200 || answer.tooLarge) return {};
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body);
    const QUrl link(doc.object().value(QStringLiteral("url")).toString(), QUrl::StrictMode);
    if (!link.isValid() || link.scheme() != dashboard.scheme() || link.host() != dashboard.host() ||
        link.port() != dashboard.port() || link.path() != QStringLiteral("/") || !link.hasQuery())
        return {};
    return link;
}

}  // namespace

bool DashboardLink::hasToken(const QString& tokenFile) {
    return !readToken(tokenFile).isEmpty();
}

QString DashboardLink::defaultTokenFile() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/tavix/dashboard.token");
}

QCoro::Task<QUrl> DashboardLink::linkFor(QUrl dashboard, QString tokenFile,
                                         QPointer<QNetworkAccessManager> session) {
    const QByteArray token = readToken(tokenFile);
    if (token.isEmpty()) co_return dashboard;
    QUrl login = dashboard;
    login.setPath(QStringLiteral("/api/login"));
    QNetworkRequest request(login);
    request.setRawHeader("Authorization", "Bearer " + token);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    const HttpResult answer =
        co_await httpPost(session, request, QByteArrayLiteral("{}"), kRequestTimeout,
                          CancellationToken(), BodyLimit::atMost(kMaxAnswerBytes));
    const QUrl link = signInLink(answer, dashboard);
    co_return link.isValid() ? link : dashboard;
}

}  // namespace tavix::desktop
