#include "desktop/core/update_store.h"

namespace tavix::desktop {

UpdateStore::UpdateStore(UpdateClient client, QString currentVersion, std::int64_t currentBundleVersion,
                         std::function<void(const QUrl&)> openURL,
                         std::chrono::milliseconds checkInterval, QObject* parent)
    : QObject(parent),
      m_client(std::move(client)),
      m_currentVersion(std::move(currentVersion)),
      m_currentBundleVersion(currentBundleVersion),
      m_openURL(std::move(openURL)),
      m_checkInterval(checkInterval) {}

UpdateStore::~UpdateStore() {
    // Abort a request in flight and wake the sleeping loop: both end without the store.
    m_lifetime.cancel();
}

void UpdateStore::checkNow() {
    if (m_isChecking) return;
    setIsChecking(true);
    checkTask(QPointer<UpdateStore>(this), m_lifetime);
}

QCoro::Task<> UpdateStore::checkTask(QPointer<UpdateStore> store, CancellationToken token) {
    if (!store) co_return;
    const UpdateClient client = store->m_client;
    const auto result = co_await client.availableUpdate(store->m_currentVersion,
                                                        store->m_currentBundleVersion, token);
    if (!store) co_return;
    if (result) store->setAvailableUpdate(*result);  // may clear an earlier find
    store->setIsChecking(false);
}

void UpdateStore::startMonitoring() {
    if (m_monitoringTask) return;
    m_monitoringTask = m_lifetime;
    monitoringLoop(QPointer<UpdateStore>(this), m_lifetime);
}

QCoro::Task<> UpdateStore::monitoringLoop(QPointer<UpdateStore> store, CancellationToken token) {
    while (!token.isCancelled() && store) {
        // A tick that finds a check in flight is skipped, not made up later.
        if (!store->m_isChecking) store->checkNow();
        co_await sleepFor(store->m_checkInterval, token);
    }
}

void UpdateStore::openURL(const QUrl& url) const {
    if (m_openURL) m_openURL(url);
}

void UpdateStore::setAvailableUpdate(OptionalUpdate update) {
    if (!shouldNotifyObservers(m_availableUpdate, update)) return;
    m_availableUpdate = std::move(update);
    emit availableUpdateChanged(m_availableUpdate);
}

void UpdateStore::setIsChecking(bool checking) {
    if (m_isChecking == checking) return;
    m_isChecking = checking;
    emit isCheckingChanged(checking);
}

}  // namespace tavix::desktop
