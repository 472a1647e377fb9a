#include "desktop/core/runtime_record.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <limits>

namespace tavix::desktop {

namespace {

// A record is a few hundred bytes; anything much bigger was not written by us.
constexpr qint64 kMaxRecordBytes = 4096;

std::optional<QString> currentBootId() {
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString id = QString::fromLatin1(file.readAll()).trimmed();
    if (id.isEmpty()) return std::nullopt;
    return id;
}

}  // namespace

std::optional<ProcessIdentity> ProcessIdentity::of(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray stat = file.readAll();
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the fields
    // are counted from the last ')'. After it come field 3 (state) onwards.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    constexpr int kStateField = 0;       // field 3
    constexpr int kStartTimeField = 19;  // field 22
    if (fields.size() <= kStartTimeField) return std::nullopt;
    if (fields[kStateField] == "Z" || fields[kStateField] == "X") return std::nullopt;  // exited
    bool ok = false;
    const quint64 start = fields[kStartTimeField].toULongLong(&ok);
    const auto boot = currentBootId();
    if (!ok || !boot) return std::nullopt;
    return ProcessIdentity{pid, start, *boot};
}

std::optional<QString> ProcessIdentity::executableOf(pid_t pid) {
    const QString target = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (target.isEmpty()) return std::nullopt;
    return target;
}

std::optional<RuntimeRecord> RuntimeRecord::load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordBytes) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.read(kMaxRecordBytes));
    if (!document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    RuntimeRecord record;
    const qint64 pid = object.value(QStringLiteral("pid")).toInteger(-1);
    const QString start = object.value(QStringLiteral("start_time")).toString();
    bool ok = false;
    record.process.startTime = start.toULongLong(&ok);
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || !ok) return std::nullopt;
    record.process.pid = static_cast<pid_t>(pid);
    record.process.bootId = object.value(QStringLiteral("boot_id")).toString();
    record.executable = object.value(QStringLiteral("executable")).toString();
    if (const QJsonValue ns = object.value(QStringLiteral("namespace")); ns.isString()) {
        record.activeNamespace = ns.toString();
    }
    if (record.process.bootId.isEmpty()) return std::nullopt;
    return record;
}

bool RuntimeRecord::save(const QString& path) const {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QJsonObject object{{QStringLiteral("pid"), static_cast<qint64>(process.pid)},
                       // Text: a tick count may pass what a JSON number holds exactly.
                       {QStringLiteral("start_time"), QString::number(process.startTime)},
                       {QStringLiteral("boot_id"), process.bootId},
                       {QStringLiteral("executable"), executable}};
    if (activeNamespace) object.insert(QStringLiteral("namespace"), *activeNamespace);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return file.commit();
}

void RuntimeRecord::remove(const QString& path) {
    QFile::remove(path);
}

bool RuntimeRecord::stillRunning() const {
    const auto now = ProcessIdentity::of(process.pid);
    if (!now || *now != process) return false;
    if (executable.isEmpty()) return true;
    return ProcessIdentity::executableOf(process.pid) == executable;
}

}  // namespace tavix::desktop
