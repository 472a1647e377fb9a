#pragma once
// Fetches the stable release manifest and turns it into an optional update.

#include "desktop/core/async.h"
#include "desktop/core/release_manifest.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <variant>

namespace tavix::desktop {

// A transport failure as the HTTP session reported it (refused, timed out, TLS...).
struct TransportError {
    int code = 0;  // QNetworkReply::NetworkError
    QString description;
    bool operator==(const TransportError&) const = default;
};

using UpdateCheckError = std::variant<StableReleaseError, DecodingError, TransportError>;

class UpdateClient {
  public:
    // A manifest is a few hundred bytes; ten seconds covers any working connection.
    static constexpr std::chrono::milliseconds kRequestTimeout{10000};
    // A manifest is a few hundred bytes; the release server gets 64 KiB of our memory at
    // most, and a longer answer is a bad response.
    static constexpr qint64 kMaxManifestBytes = 64 * 1024;

    // `manifestURL` other than stableManifestURL() is for tests against a local server;
    // `sslConfiguration` lets them trust their own certificate authority.
    explicit UpdateClient(
        QNetworkAccessManager* session = sharedNetworkSession(),
        QUrl manifestURL = stableManifestURL(),
        QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration())
        : m_session(session),
          m_manifestURL(std::move(manifestURL)),
          m_sslConfiguration(std::move(sslConfiguration)) {}

    QCoro::Task<std::expected<std::optional<AvailableUpdate>, UpdateCheckError>> availableUpdate(
        QString currentVersion, std::int64_t currentBundleVersion,
        CancellationToken token = CancellationToken()) const;

    const QUrl& manifestURL() const { return m_manifestURL; }

  private:
    QPointer<QNetworkAccessManager> m_session;
    QUrl m_manifestURL;
    QSslConfiguration m_sslConfiguration;
};

}  // namespace tavix::desktop
