#include "desktop/core/update_client.h"

#include <QNetworkRequest>

namespace tavix::desktop {

QCoro::Task<std::expected<std::optional<AvailableUpdate>, UpdateCheckError>>
UpdateClient::availableUpdate(QString currentVersion, std::int64_t currentBundleVersion,
                              CancellationToken token) const {
    using Result = std::expected<std::optional<AvailableUpdate>, UpdateCheckError>;
    QNetworkRequest request(m_manifestURL);
    request.setRawHeader("Accept", "application/json");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (m_manifestURL.scheme() == QLatin1String("https"))
        request.setSslConfiguration(m_sslConfiguration);

    const HttpResult answer = co_await httpGet(m_session, request, kRequestTimeout, token,
                                               BodyLimit::atMost(kMaxManifestBytes));
    if (answer.tooLarge) co_return Result(std::unexpect, StableReleaseError::invalidResponse);
    if (!answer.status) {
        // An answer that is not HTTP at all is a bad response, not a transport failure.
        if (answer.error == QNetworkReply::NoError)
            co_return Result(std::unexpect, StableReleaseError::invalidResponse);
        co_return Result(std::unexpect,
                         TransportError{static_cast<int>(answer.error), answer.errorString});
    }
    if (*answer.status != 200) co_return Result(std::unexpect, StableReleaseError::invalidResponse);

    const auto manifest = StableReleaseManifest::decode(answer.body);
    if (!manifest) co_return Result(std::unexpect, manifest.error());
    const auto update = manifest->availableUpdate(currentVersion, currentBundleVersion);
    if (!update) co_return Result(std::unexpect, update.error());
    co_return Result(*update);
}

}  // namespace tavix::desktop
