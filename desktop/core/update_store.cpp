#include "desktop/core/update_store.h"

#include <algorithm>
#include <ctime>

namespace tavix::desktop {

std::chrono::nanoseconds UpdateClock::bootTime() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

UpdateStore::UpdateStore(UpdateClient client, QString currentVersion,
                         std::int64_t currentBundleVersion,
                         std::function<bool(const QUrl&)> openURL,
                         std::chrono::milliseconds checkInterval, UpdateClock clock,
                         QObject* parent)
    : QObject(parent),
      m_client(std::move(client)),
      m_currentVersion(std::move(currentVersion)),
      m_currentBundleVersion(currentBundleVersion),
      m_openURL(std::move(openURL)),
      m_checkInterval(checkInterval),
      m_clock(std::move(clock)) {
    if (!m_clock.now) m_clock.now = UpdateClock::bootTime;
    if (m_clock.wakeInterval <= std::chrono::milliseconds::zero())
        m_clock.wakeInterval = UpdateClock::kWakeInterval;
}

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
        const auto due = store->m_clock.now() + store->m_checkInterval;
        for (;;) {
            const auto left = due - store->m_clock.now();
            if (left <= std::chrono::nanoseconds::zero()) break;
            const auto nap = std::min(std::chrono::ceil<std::chrono::milliseconds>(left),
                                      store->m_clock.wakeInterval);
            co_await sleepFor(nap, token);
            if (token.isCancelled() || !store) co_return;
        }
    }
}

bool UpdateStore::openURL(const QUrl& url) const {
    return m_openURL && m_openURL(url);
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
