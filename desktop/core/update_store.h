#pragma once
// The update state the menu shows: checked at launch, every six hours and on demand.
// Failures are silent and keep what an earlier check found.

#include "desktop/core/async.h"
#include "desktop/core/update_client.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace tavix::desktop {

using OptionalUpdate = std::optional<AvailableUpdate>;

// The clock the wait between periodic checks is measured on. A laptop that sleeps for
// a night must check on waking, so the default counts suspended time (CLOCK_BOOTTIME);
// the monotonic timers that do the sleeping stop while the machine is suspended, so the
// loop wakes every `wakeInterval` of awake time to look at this clock again.
struct UpdateClock {
    // Wake-ups per hour of awake time: cheap, and a resumed machine checks within minutes.
    static constexpr std::chrono::milliseconds kWakeInterval{std::chrono::minutes(5)};

    std::function<std::chrono::nanoseconds()> now = bootTime;
    std::chrono::milliseconds wakeInterval = kWakeInterval;

    static std::chrono::nanoseconds bootTime();
};

class UpdateStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(tavix::desktop::OptionalUpdate availableUpdate READ availableUpdate NOTIFY
                   availableUpdateChanged)
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY isCheckingChanged)

  public:
    // Time between periodic checks; a release is rarely more urgent than this.
    static constexpr std::chrono::milliseconds kCheckInterval{std::chrono::hours(6)};

    // `openURL` opens a URL with the system's default handler (the app passes one;
    // this library has no UI to do it).
    UpdateStore(UpdateClient client, QString currentVersion, std::int64_t currentBundleVersion,
                std::function<bool(const QUrl&)> openURL,
                std::chrono::milliseconds checkInterval = kCheckInterval, UpdateClock clock = {},
                QObject* parent = nullptr);
    ~UpdateStore() override;

    const OptionalUpdate& availableUpdate() const { return m_availableUpdate; }
    bool isChecking() const { return m_isChecking; }
    const QString& currentVersion() const { return m_currentVersion; }
    std::int64_t currentBundleVersion() const { return m_currentBundleVersion; }

    void startMonitoring();
    void checkNow();
    // False when nothing could open it (no handler, or none given).
    bool openURL(const QUrl& url) const;

    static bool shouldNotifyObservers(const OptionalUpdate& before, const OptionalUpdate& after) {
        return before != after;
    }

  signals:
    void availableUpdateChanged(const tavix::desktop::OptionalUpdate& update);
    void isCheckingChanged(bool isChecking);

  private:
    static QCoro::Task<> checkTask(QPointer<UpdateStore> store, CancellationToken token);
    static QCoro::Task<> monitoringLoop(QPointer<UpdateStore> store, CancellationToken token);

    void setAvailableUpdate(OptionalUpdate update);
    void setIsChecking(bool checking);

    UpdateClient m_client;
    QString m_currentVersion;
    std::int64_t m_currentBundleVersion;
    std::function<bool(const QUrl&)> m_openURL;
    std::chrono::milliseconds m_checkInterval;
    UpdateClock m_clock;
    OptionalUpdate m_availableUpdate;
    bool m_isChecking = false;
    CancellationToken m_lifetime;  // cancelled when the store goes
    std::optional<CancellationToken> m_monitoringTask;
};

}  // namespace tavix::desktop
