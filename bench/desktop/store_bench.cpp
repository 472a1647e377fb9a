// What watching the runtime costs: a RuntimeStore with monitoring on (one probe every
// 2 s, the real interval) against an idle dashboard served by a separate process, so
// only the store's side is measured. The anchor is the same process idling in its event
// loop for the same time. Prints figures; it checks nothing.
//
//   desktop_store_bench [seconds]     (default 60)
#include "desktop/core/runtime_store.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <cstdio>

using namespace tavix::desktop;

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

void runFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// The idle dashboard: answers every request with 200 and closes.
int serveDashboard() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) return 1;
    std::printf("%u\n", server.serverPort());
    std::fflush(stdout);
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (!socket->readAll().contains("\r\n\r\n")) return;
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nnode-id");
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--dashboard")) return serveDashboard();
    const double seconds = args.size() > 1 ? args.value(1).toDouble() : 60.0;
    if (seconds < 6) {
        std::fprintf(stderr, "usage: %s [seconds >= 6]\n", argv[0]);
        return 2;
    }

    QProcess dashboard;
    dashboard.start(app.applicationFilePath(), {QStringLiteral("--dashboard")});
    if (!dashboard.waitForReadyRead(5000)) {
        std::fprintf(stderr, "dashboard did not start\n");
        return 1;
    }
    const QByteArray port = dashboard.readLine().trimmed();
    const QUrl healthURL(
        QStringLiteral("http://127.0.0.1:%1/node_id").arg(QString::fromLatin1(port)));

    // Anchor: the bare event loop, same duration.
    runFor(1.0);
    const long idleRss = residentKiB();
    const double idleStart = cpuSeconds();
    runFor(seconds);
    const double idleCpu = cpuSeconds() - idleStart;

    QTemporaryDir dir;
    auto defaults = std::make_shared<QSettings>(dir.filePath(QStringLiteral("defaults.ini")),
                                                QSettings::IniFormat);
    RuntimeStoreOptions options;
    options.healthURL = healthURL;
    RuntimeStore store(
        AppPaths(dir.filePath(QStringLiteral("Library")), dir.filePath(QStringLiteral("Support"))),
        std::nullopt, RuntimeHealthClient(), std::make_unique<RuntimeProcessController>(), defaults,
        std::nullopt, options);
    int transitions = 0;
    QObject::connect(&store, &RuntimeStore::phaseChanged, [&] { ++transitions; });
    store.startMonitoring();
    runFor(4.0);  // warm up: first probes, connection set-up, allocator steady state
    const long warmRss = residentKiB();
    const double storeStart = cpuSeconds();
    runFor(seconds / 2);
    const long midRss = residentKiB();
    runFor(seconds / 2);
    const double storeCpu = cpuSeconds() - storeStart;
    const long endRss = residentKiB();

    const double perHour = 3600.0 / seconds;
    std::printf(
        "desktop store monitoring bench: %.0f s per phase, tick every 2 s, idle dashboard\n",
        seconds);
    std::printf("  phase at end: %s (%d changes)\n", qPrintable(store.phase().title()),
                transitions);
    std::printf(
        "  resident memory: idle loop %ld KiB; with store %ld KiB after warm-up, %ld KiB mid-run, "
        "%ld KiB at end\n",
        idleRss, warmRss, midRss, endRss);
    std::printf("  store adds %ld KiB; growth over the run %ld KiB\n", endRss - idleRss,
                endRss - warmRss);
    std::printf(
        "  CPU time per hour: idle loop %.3f s, store monitoring %.3f s (%.4f%% of one core)\n",
        idleCpu * perHour, storeCpu * perHour, storeCpu / seconds * 100.0);
    std::printf("  ratio store/idle CPU: %.1fx\n", idleCpu > 0 ? storeCpu / idleCpu : 0.0);

    dashboard.kill();
    dashboard.waitForFinished(2000);
    return 0;
}
