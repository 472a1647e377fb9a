// The update check against a real HTTPS server on loopback whose certificate comes from
// an authority made by the test and trusted only through the client's SSL configuration.
#include "desktop/core/update_store.h"
#include "desktop/core/tests/test_support.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSysInfo>

#include <gtest/gtest.h>

namespace tavix::desktop {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::LocalHttpServer;
using testing::TestCertificates;
using testing::waitUntil;

QByteArray manifest(const QString& version, qint64 build) {
    const ReleasePlatform platform = ReleasePlatform::current();
    const QString name = platform.fileName(version, build);
    const QJsonObject artifact{
        {"architecture", platform.architecture},
        {"filename", name},
        {"kind", platform.kind},
        {"url", QStringLiteral("https://%1%2%3/%4/%5")
                    .arg(kReleaseServerHost, platform.artifactPathPrefix, version)
                    .arg(build)
                    .arg(name)}};
    return QJsonDocument(QJsonObject{{"schema_version", 1},
                                     {"channel", "stable"},
                                     {"version", version},
                                     {"bundle_version", build},
                                     {"artifacts", QJsonArray{artifact}}})
        .toJson();
}

class UpdateStoreTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        certificates = new TestCertificates(TestCertificates::generate());
    }
    static void TearDownTestSuite() { delete certificates; }

    // Answers the n-th request with responses[n-1] (the last one repeats).
    void serve(QList<CannedResponse> list) {
        responses = std::move(list);
        server = std::make_unique<LocalHttpServer>(
            [this](int index, const auto&) {
                return responses.at(std::min<qsizetype>(index, responses.size()) - 1);
            },
            *certificates);
    }
    UpdateClient client(bool trusted = true) const {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        if (trusted) ssl.setCaCertificates({certificates->authority});
        return UpdateClient(sharedNetworkSession(),
                            server->url(ReleasePlatform::current().manifestPath), ssl);
    }
    std::unique_ptr<UpdateStore> store(
        std::chrono::milliseconds interval = UpdateStore::kCheckInterval, bool trusted = true) {
        return std::make_unique<UpdateStore>(
            client(trusted), "1.2.3", 10,
            [this](const QUrl& url) {
                opened.append(url);
                return true;
            },
            interval);
    }
    bool checkFinishes(UpdateStore& s, std::chrono::milliseconds timeout = 5s) {
        s.checkNow();
        return waitUntil([&] { return !s.isChecking(); }, timeout);
    }

    static TestCertificates* certificates;
    QList<CannedResponse> responses;
    std::unique_ptr<LocalHttpServer> server;
    QList<QUrl> opened;
};
TestCertificates* UpdateStoreTest::certificates = nullptr;

TEST_F(UpdateStoreTest, NewerManifestOffersTheDownload) {
    serve({{200, manifest("1.3.0", 12)}});
    auto s = store();
    QSignalSpy changes(s.get(), &UpdateStore::availableUpdateChanged);
    ASSERT_TRUE(checkFinishes(*s));
    ASSERT_TRUE(s->availableUpdate());
    EXPECT_EQ(s->availableUpdate()->version, "1.3.0");
    EXPECT_EQ(s->availableUpdate()->bundleVersion, 12);
    EXPECT_EQ(s->availableUpdate()->diskImageURL.toString(),
              QStringLiteral("https://%1/desktop/linux/1.3.0/12/Tavix-1.3.0-12-linux-%2.AppImage")
                  .arg(kReleaseServerHost, QSysInfo::currentCpuArchitecture()));
    EXPECT_EQ(changes.count(), 1);

    ASSERT_EQ(server->requestCount(), 1);
    const auto& request = server->requests().first();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/desktop/linux/latest.json");
    EXPECT_EQ(request.headers.value("accept"), "application/json");

    // The same answer again changes nothing and tells nobody.
    ASSERT_TRUE(checkFinishes(*s));
    EXPECT_EQ(server->requestCount(), 2);
    EXPECT_EQ(changes.count(), 1);

    s->openURL(s->availableUpdate()->diskImageURL);
    EXPECT_EQ(opened, QList<QUrl>{s->availableUpdate()->diskImageURL});
}

TEST_F(UpdateStoreTest, FailedChecksKeepWhatWasFoundAndAreSilent) {
    serve({{200, manifest("1.3.0", 12)},
           {204, {}},
           {404, "{}"},
           {500, manifest("9.0.0", 1)},
           {200, "{\"schema_version\": 1}"},
           {200, manifest("1.3", 1)}});
    auto s = store();
    ASSERT_TRUE(checkFinishes(*s));
    const auto found = s->availableUpdate();
    ASSERT_TRUE(found);
    QSignalSpy changes(s.get(), &UpdateStore::availableUpdateChanged);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(checkFinishes(*s));
        EXPECT_EQ(s->availableUpdate(), found) << i;
    }
    EXPECT_EQ(server->requestCount(), 6);
    EXPECT_EQ(changes.count(), 0);
}

TEST_F(UpdateStoreTest, LaterCheckFindingTheAppCurrentClearsTheUpdate) {
    serve({{200, manifest("1.3.0", 12)}, {200, manifest("1.2.3", 10)}});
    auto s = store();
    ASSERT_TRUE(checkFinishes(*s));
    ASSERT_TRUE(s->availableUpdate());
    QSignalSpy changes(s.get(), &UpdateStore::availableUpdateChanged);
    ASSERT_TRUE(checkFinishes(*s));
    EXPECT_FALSE(s->availableUpdate());
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(UpdateStoreTest, ASecondPressWhileCheckingStartsNothing) {
    serve({{200, manifest("1.3.0", 12), 300ms}});
    auto s = store();
    QSignalSpy checking(s.get(), &UpdateStore::isCheckingChanged);
    s->checkNow();
    s->checkNow();
    EXPECT_TRUE(s->isChecking());
    ASSERT_TRUE(waitUntil([&] { return !s->isChecking(); }, 5s));
    testing::spin(200ms);
    EXPECT_EQ(server->requestCount(), 1);
    EXPECT_EQ(checking.count(), 2);  // true, then false
    EXPECT_TRUE(s->availableUpdate());
}

TEST_F(UpdateStoreTest, UntrustedCertificateFailsSilently) {
    serve({{200, manifest("1.3.0", 12)}});
    auto s = store(UpdateStore::kCheckInterval, false);
    ASSERT_TRUE(checkFinishes(*s));
    EXPECT_FALSE(s->availableUpdate());
    EXPECT_EQ(server->requestCount(), 0);  // the handshake failed before any request
}

TEST_F(UpdateStoreTest, ClientReportsWhyACheckFailed) {
    serve({{204, {}}, {200, manifest("1.3.0", 0)}, {200, "[1]"}});
    const UpdateClient c = client();
    const auto noContent = testing::await(c.availableUpdate("1.2.3", 10));
    ASSERT_FALSE(noContent);
    EXPECT_EQ(noContent.error(), UpdateCheckError(StableReleaseError::invalidResponse));
    const auto badBuild = testing::await(c.availableUpdate("1.2.3", 10));
    EXPECT_EQ(badBuild.error(), UpdateCheckError(StableReleaseError::invalidManifest));
    const auto notAnObject = testing::await(c.availableUpdate("1.2.3", 10));
    EXPECT_TRUE(std::holds_alternative<DecodingError>(notAnObject.error()));
    const UpdateClient refused(
        sharedNetworkSession(),
        QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(testing::closedPort())));
    const auto transport = testing::await(refused.availableUpdate("1.2.3", 10));
    EXPECT_TRUE(std::holds_alternative<TransportError>(transport.error()));
}

// The release server is not trusted with our memory: a manifest body past 64 KiB is a
// bad response however valid it would be.
TEST_F(UpdateStoreTest, ManifestBodyIsBounded) {
    const QByteArray valid = manifest("1.3.0", 12);
    const qint64 limit = UpdateClient::kMaxManifestBytes;
    const QByteArray atLimit = valid + QByteArray(limit - valid.size(), ' ');
    serve({{200, atLimit}, {200, atLimit + ' '}, {200, valid + QByteArray(8 << 20, ' ')}});
    const UpdateClient c = client();
    const auto accepted = testing::await(c.availableUpdate("1.2.3", 10));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(*accepted);
    for (const char* what : {"one byte over", "8 MiB over"}) {
        const auto refused = testing::await(c.availableUpdate("1.2.3", 10));
        ASSERT_FALSE(refused) << what;
        EXPECT_EQ(refused.error(), UpdateCheckError(StableReleaseError::invalidResponse)) << what;
    }
    EXPECT_EQ(limit, 64 * 1024);
}

TEST_F(UpdateStoreTest, SlowServerIsAbandonedAfterTenSeconds) {
    serve({{200, manifest("1.3.0", 12), 13s}});
    auto s = store();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(checkFinishes(*s, 15s));
    EXPECT_GE(clock.elapsed(), 9900);
    EXPECT_LT(clock.elapsed(), 11500);
    EXPECT_FALSE(s->availableUpdate());
}

TEST_F(UpdateStoreTest, MonitoringChecksAtOnceThenEveryIntervalWithoutOverlap) {
    // Each answer takes longer than the interval, so some ticks find a check in flight.
    serve({{200, manifest("1.3.0", 12), 250ms}});
    auto s = store(100ms);
    s->startMonitoring();
    s->startMonitoring();          // once per store
    EXPECT_TRUE(s->isChecking());  // the first check starts at once
    ASSERT_TRUE(waitUntil([&] { return server->requestCount() >= 3; }, 5s));
    EXPECT_TRUE(s->availableUpdate());
    // Never two at once: requests are at least one answer time apart.
    const int seen = server->requestCount();
    testing::spin(400ms);
    EXPECT_LE(server->requestCount(), seen + 2);
}

TEST_F(UpdateStoreTest, StoreGoneMidCheckEndsQuietly) {
    serve({{200, manifest("1.3.0", 12), 500ms}});
    auto s = store(100ms);
    s->startMonitoring();
    ASSERT_TRUE(waitUntil([&] { return server->requestCount() == 1; }, 5s));
    s.reset();
    testing::spin(800ms);
    EXPECT_EQ(server->requestCount(), 1);
}

TEST_F(UpdateStoreTest, WaitBetweenChecksCountsTimeTheMachineSpentAsleep) {
    // The injected clock stands for CLOCK_BOOTTIME: it only moves when the test says so,
    // as a suspend moves it while the monotonic timers stand still.
    serve({{200, manifest("1.2.3", 10)}});
    std::chrono::nanoseconds boot{std::chrono::hours(100)};
    UpdateClock clock{[&] { return boot; }, 20ms};
    UpdateStore s(client(), "1.2.3", 10, {}, std::chrono::hours(6), clock);
    s.startMonitoring();
    ASSERT_TRUE(waitUntil([&] { return server->requestCount() == 1 && !s.isChecking(); }, 5s));

    boot += std::chrono::hours(5);  // a long sleep, but not long enough
    testing::spin(200ms);
    EXPECT_EQ(server->requestCount(), 1);

    boot += std::chrono::hours(1);  // six hours in all: due, though almost no awake time passed
    ASSERT_TRUE(waitUntil([&] { return server->requestCount() == 2; }, 2s));
    boot += std::chrono::hours(7);  // the next wait starts from that check, not from launch
    ASSERT_TRUE(waitUntil([&] { return server->requestCount() == 3; }, 2s));
    testing::spin(200ms);
    EXPECT_EQ(server->requestCount(), 3);
}

TEST(UpdateStoreDefaults, CheckEverySixHoursAgainstTheReleaseServer) {
    EXPECT_EQ(UpdateStore::kCheckInterval, std::chrono::hours(6));
    EXPECT_EQ(UpdateClient::kRequestTimeout, 10s);
    EXPECT_EQ(UpdateClient().manifestURL(), stableManifestURL());
    EXPECT_TRUE(UpdateStore::shouldNotifyObservers(
        std::nullopt, AvailableUpdate{"1.0.0", 1, QUrl("https://a/")}));
    EXPECT_FALSE(UpdateStore::shouldNotifyObservers(std::nullopt, std::nullopt));
    EXPECT_TRUE(
        UpdateStore::shouldNotifyObservers(AvailableUpdate{"1.0.0", 1, QUrl("https://a/")},
                                           AvailableUpdate{"1.0.0", 2, QUrl("https://a/")}));
}

}  // namespace
}  // namespace tavix::desktop
