// "Open Dashboard"'s link against a real HTTP server on loopback standing in for the
// node: the token goes only to the node, in a header, and only a sign-in link to the
// same page is ever opened.
#include "desktop/core/dashboard_link.h"
#include "desktop/core/tests/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavix::desktop {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::CannedResponse;
using testing::LocalHttpServer;

constexpr char kToken[] = "Xy9_-token-made-of-url-safe-base64-chars0123";

QUrl pageOf(const LocalHttpServer& server) {
    QUrl page = server.url(QStringLiteral("/"));
    page.setPath(QString());
    return page;
}

TEST(DashboardLink, OpensTheNodesOneTimeLinkAfterProvingTheToken) {
    QTemporaryDir dir;
    const QString tokenFile = dir.filePath(QStringLiteral("dashboard.token"));
    testing::writeFile(tokenFile, QByteArray(kToken) + "\n");
    QString answered;
    LocalHttpServer server([&](int, const auto&) {
        return CannedResponse{
            200, QStringLiteral(R"({"url": "%1", "expires_in": 60})").arg(answered).toUtf8()};
    });
    const QUrl page = pageOf(server);
    answered = page.toString() + QStringLiteral("/?code=abc");
    const QUrl link = await(DashboardLink::linkFor(page, tokenFile, sharedNetworkSession()));
    EXPECT_EQ(link, QUrl(answered));
    ASSERT_EQ(server.requestCount(), 1);
    const auto& request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/login");
    EXPECT_EQ(request.headers.value("authorization"), QByteArray("Bearer ") + kToken);
}

// Anything short of a good answer opens the plain page (which says how to get in), and
// never an address the answer makes up.
TEST(DashboardLink, FallsBackToThePlainPage) {
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.token"));
    testing::writeFile(good, kToken);
    const QString junk = dir.filePath(QStringLiteral("junk.token"));
    testing::writeFile(junk, "token\r\nX-Injected: yes");
    const QString huge = dir.filePath(QStringLiteral("huge.token"));
    testing::writeFile(huge, QByteArray(DashboardLink::kMaxTokenBytes + 1, 'a'));
    const struct {
        const char* what;
        QString tokenFile;
        int status;
        QString url;  // %1: the page's own address
        bool asked;   // whether the node hears from us at all
    } cases[] = {
        {"no token file", dir.filePath(QStringLiteral("missing")), 200, "%1/?code=a", false},
        {"not a token", junk, 200, "%1/?code=a", false},
        {"an oversized token file", huge, 200, "%1/?code=a", false},
        {"a refused token", good, 401, "%1/?code=a", true},
        {"another host", good, 200, "http://example.invalid/?code=a", true},
        {"another scheme", good, 200, "file:///etc/passwd", true},
        {"another path", good, 200, "%1/elsewhere?code=a", true},
        {"no code", good, 200, "%1/", true},
        {"not JSON", good, 200, "", true},
    };
    for (const auto& c : cases) {
        QString url;
        LocalHttpServer server([&](int, const auto&) {
            const QByteArray body = url.isEmpty()
                                        ? QByteArray("<html>")
                                        : QStringLiteral(R"({"url": "%1"})").arg(url).toUtf8();
            return CannedResponse{c.status, body};
        });
        const QUrl page = pageOf(server);
        url = QString(c.url).replace(QStringLiteral("%1"), page.toString());
        EXPECT_EQ(await(DashboardLink::linkFor(page, c.tokenFile, sharedNetworkSession())), page)
            << c.what;
        EXPECT_EQ(server.requestCount(), c.asked ? 1 : 0) << c.what;
    }
}

TEST(DashboardLink, NoNodeOnThePortMeansThePlainPage) {
    QTemporaryDir dir;
    const QString tokenFile = dir.filePath(QStringLiteral("dashboard.token"));
    testing::writeFile(tokenFile, kToken);
    const QUrl page(QStringLiteral("http://127.0.0.1:%1").arg(testing::closedPort()));
    EXPECT_EQ(await(DashboardLink::linkFor(page, tokenFile, sharedNetworkSession())), page);
}

}  // namespace
}  // namespace tavix::desktop
