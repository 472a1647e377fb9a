#include "desktop/core/release_manifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>

#include <charconv>

namespace tavix::desktop {

ReleasePlatform ReleasePlatform::macOS() {
    return {QStringLiteral("/desktop/macos/latest.json"), QStringLiteral("/desktop/macos/"),
            QStringLiteral("dmg"), QStringLiteral("arm64"), QStringLiteral("-macOS-arm64.dmg")};
}

ReleasePlatform ReleasePlatform::linux(const QString& architecture) {
    return {QStringLiteral("/desktop/linux/latest.json"), QStringLiteral("/desktop/linux/"),
            QStringLiteral("AppImage"), architecture,
            QStringLiteral("-linux-") + architecture + QStringLiteral(".AppImage")};
}

ReleasePlatform ReleasePlatform::current() {
#ifdef Q_OS_MACOS
    return macOS();
#else
    return linux(releaseArchitecture());
#endif
}

QString ReleasePlatform::fileName(const QString& version, std::int64_t build) const {
    return QLatin1String(kDownloadPrefix) + version + QLatin1Char('-') + QString::number(build) +
           fileSuffix;
}

QString releaseArchitecture() {
    // Qt already says "x86_64" and "arm64" (not "aarch64"); others pass through and
    // simply find no artifact.
    return QSysInfo::currentCpuArchitecture();
}

QUrl stableManifestURL(const ReleasePlatform& platform) {
    return QUrl(QStringLiteral("https://") + QLatin1String(kReleaseServerHost) +
                platform.manifestPath);
}

namespace {

// Parses [sign] digits into a 64-bit integer; anything else, or overflow, gives none.
std::optional<std::int64_t> parseInteger(QStringView text, bool allowSign) {
    const QByteArray bytes = text.toUtf8();
    const char* begin = bytes.constData();
    const char* end = begin + bytes.size();
    bool negative = false;
    if (allowSign && begin != end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    if (begin == end) return std::nullopt;
    for (const char* c = begin; c != end; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
    }
    // Parse with the sign so that the most negative value still fits.
    const QByteArray digits =
        (negative ? QByteArray("-") : QByteArray()) + QByteArray(begin, end - begin);
    std::int64_t value = 0;
    const auto [last, error] =
        std::from_chars(digits.constData(), digits.constData() + digits.size(), value);
    if (error != std::errc() || last != digits.constData() + digits.size()) return std::nullopt;
    return value;
}

std::expected<QString, DecodingError> textField(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined())
        return std::unexpected(
            DecodingError{QStringLiteral("missing key \"%1\"").arg(QLatin1String(key))});
    if (!value.isString())
        return std::unexpected(
            DecodingError{QStringLiteral("\"%1\" is not a string").arg(QLatin1String(key))});
    return value.toString();
}

std::expected<std::int64_t, DecodingError> integerField(const QJsonObject& object,
                                                        const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined())
        return std::unexpected(
            DecodingError{QStringLiteral("missing key \"%1\"").arg(QLatin1String(key))});
    // Qt answers the default for a fraction or an out-of-range number: two different
    // defaults that agree mean a true integer.
    if (!value.isDouble() || value.toInteger(0) != value.toInteger(1)) {
        return std::unexpected(
            DecodingError{QStringLiteral("\"%1\" is not an integer").arg(QLatin1String(key))});
    }
    return value.toInteger();
}

std::expected<StableReleaseManifest::Artifact, DecodingError> decodeArtifact(
    const QJsonValue& value) {
    if (!value.isObject())
        return std::unexpected(DecodingError{QStringLiteral("an artifact is not an object")});
    const QJsonObject object = value.toObject();
    StableReleaseManifest::Artifact artifact;
    auto architecture = textField(object, "architecture");
    if (!architecture) return std::unexpected(architecture.error());
    auto filename = textField(object, "filename");
    if (!filename) return std::unexpected(filename.error());
    auto kind = textField(object, "kind");
    if (!kind) return std::unexpected(kind.error());
    auto url = textField(object, "url");
    if (!url) return std::unexpected(url.error());
    if (url->isEmpty() || !QUrl(*url, QUrl::StrictMode).isValid()) {
        return std::unexpected(DecodingError{QStringLiteral("\"url\" is not a valid URL")});
    }
    artifact.architecture = *architecture;
    artifact.filename = *filename;
    artifact.kind = *kind;
    artifact.url = *url;
    return artifact;
}

}  // namespace

std::optional<StableVersion> StableVersion::from(QStringView text) {
    const auto pieces = text.split(u'.', Qt::KeepEmptyParts);
    if (pieces.size() != 3) return std::nullopt;
    std::int64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        const auto parsed = parseInteger(pieces[i], false);
        if (!parsed) return std::nullopt;
        parts[i] = *parsed;
    }
    return StableVersion{parts[0], parts[1], parts[2]};
}

std::expected<StableReleaseManifest, DecodingError> StableReleaseManifest::decode(
    const QByteArray& json) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return std::unexpected(DecodingError{parseError.errorString()});
    if (!document.isObject())
        return std::unexpected(DecodingError{QStringLiteral("the manifest is not an object")});
    const QJsonObject object = document.object();

    StableReleaseManifest manifest;
    auto schemaVersion = integerField(object, "schema_version");
    if (!schemaVersion) return std::unexpected(schemaVersion.error());
    auto channel = textField(object, "channel");
    if (!channel) return std::unexpected(channel.error());
    auto version = textField(object, "version");
    if (!version) return std::unexpected(version.error());
    auto bundleVersion = integerField(object, "bundle_version");
    if (!bundleVersion) return std::unexpected(bundleVersion.error());
    const QJsonValue artifacts = object.value(QLatin1String("artifacts"));
    if (artifacts.isUndefined())
        return std::unexpected(DecodingError{QStringLiteral("missing key \"artifacts\"")});
    if (!artifacts.isArray())
        return std::unexpected(DecodingError{QStringLiteral("\"artifacts\" is not an array")});
    for (const QJsonValue& entry : artifacts.toArray()) {
        auto artifact = decodeArtifact(entry);
        if (!artifact) return std::unexpected(artifact.error());
        manifest.artifacts.append(*artifact);
    }
    manifest.schemaVersion = *schemaVersion;
    manifest.channel = *channel;
    manifest.version = *version;
    manifest.bundleVersion = *bundleVersion;
    return manifest;
}

std::expected<std::optional<AvailableUpdate>, StableReleaseError>
StableReleaseManifest::availableUpdate(const QString& currentVersion,
                                       std::int64_t currentBundleVersion,
                                       const ReleasePlatform& platform) const {
    if (schemaVersion != 1) return std::unexpected(StableReleaseError::invalidManifest);
    if (channel != QLatin1String("stable"))
        return std::unexpected(StableReleaseError::invalidManifest);
    if (bundleVersion < 1) return std::unexpected(StableReleaseError::invalidManifest);
    const auto remote = StableVersion::from(version);
    if (!remote) return std::unexpected(StableReleaseError::invalidVersion);
    const auto local = StableVersion::from(currentVersion);
    if (!local) return std::unexpected(StableReleaseError::invalidVersion);

    const Artifact* diskImage = nullptr;
    int matches = 0;
    for (const Artifact& artifact : artifacts) {
        if (artifact.kind == platform.kind && artifact.architecture == platform.architecture) {
            diskImage = &artifact;
            ++matches;
        }
    }
    if (matches != 1) return std::unexpected(StableReleaseError::invalidManifest);

    const QString build = QString::number(bundleVersion);
    const QString expectedName = platform.fileName(version, bundleVersion);
    if (diskImage->filename != expectedName)
        return std::unexpected(StableReleaseError::invalidManifest);
    const QString expectedURL = QStringLiteral("https://") + QLatin1String(kReleaseServerHost) +
                                platform.artifactPathPrefix + version + QLatin1Char('/') + build +
                                QLatin1Char('/') + expectedName;
    if (diskImage->url != expectedURL) return std::unexpected(StableReleaseError::invalidManifest);

    const AvailableUpdate update{version, bundleVersion, QUrl(diskImage->url)};
    if (*local < *remote) return std::optional<AvailableUpdate>(update);
    if (*local == *remote && currentBundleVersion < bundleVersion)
        return std::optional<AvailableUpdate>(update);
    return std::optional<AvailableUpdate>();
}

QString AppVersion::current(const std::optional<QJsonObject>& infoDictionary) {
    if (infoDictionary) {
        const QJsonValue value = infoDictionary->value(QLatin1String(kVersionKey));
        if (value.isString() && !value.toString().isEmpty()) return value.toString();
    }
    return QStringLiteral("Unknown");
}

std::optional<std::int64_t> AppVersion::bundleVersion(
    const std::optional<QJsonObject>& infoDictionary) {
    if (!infoDictionary) return std::nullopt;
    const QJsonValue value = infoDictionary->value(QLatin1String(kBuildNumberKey));
    if (!value.isString()) return std::nullopt;
    const auto parsed = parseInteger(value.toString(), true);
    if (!parsed || *parsed <= 0) return std::nullopt;
    return parsed;
}

}  // namespace tavix::desktop
