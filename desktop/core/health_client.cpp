#include "desktop/core/health_client.h"

#include <QNetworkRequest>

namespace tavix::desktop {

QCoro::Task<bool> RuntimeHealthClient::isReady(QUrl url, CancellationToken token) const {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    const HttpResult result = co_await httpGet(m_session, request, kProbeTimeout, token,
                                                 BodyLimit::discard());
    if (result.timedOut || result.cancelled || !result.status) co_return false;
    co_return *result.status >= 200 && *result.status <= 299;
}

}  // namespace tavix::desktop
