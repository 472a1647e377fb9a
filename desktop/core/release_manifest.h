#pragma once
// The stable release manifest the release server publishes, the strict checks it must
// pass before it is believed, the app's own version, and the rule that says whether the
// manifest offers an update. Pure logic; fetching is UpdateClient's job.

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>

namespace tavix::desktop {

// The one host of the release server: the manifest and every download live there.
inline constexpr char kReleaseServerHost[] = "releases.tavix.app";
inline constexpr char kDownloadPrefix[] = "Tavix-";
inline constexpr char kVersionKey[] = "CFBundleShortVersionString";
inline constexpr char kBuildNumberKey[] = "CFBundleVersion";

// Where a platform's builds live on the release server and which artifact is ours:
// macOS takes the arm64 disk image, Linux the AppImage for the machine's architecture.
struct ReleasePlatform {
    QString manifestPath;        // "/desktop/linux/latest.json"
    QString artifactPathPrefix;  // "/desktop/linux/"
    QString kind;                // "AppImage"
    QString architecture;        // "x86_64" or "arm64"
    QString fileSuffix;          // "-linux-x86_64.AppImage"

    static ReleasePlatform macOS();
    static ReleasePlatform linux(const QString& architecture);
    // The platform this program was built for, on the architecture it runs on.
    static ReleasePlatform current();
    // Tavix-<version>-<build><suffix>
    QString fileName(const QString& version, std::int64_t build) const;
    bool operator==(const ReleasePlatform&) const = default;
};

// The running machine's architecture as the release server names it.
QString releaseArchitecture();

QUrl stableManifestURL(const ReleasePlatform& platform = ReleasePlatform::current());

enum class StableReleaseError { invalidManifest, invalidResponse, invalidVersion };

// A malformed document: bad JSON, a missing key, a wrong type or an unparsable URL.
struct DecodingError {
    QString message;
    bool operator==(const DecodingError&) const = default;
};

struct StableVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    // Exactly three dot-separated runs of ASCII digits, each fitting in 64 bits.
    static std::optional<StableVersion> from(QStringView text);
    auto operator<=>(const StableVersion&) const = default;
};

struct AvailableUpdate {
    QString version;
    std::int64_t bundleVersion = 0;
    QUrl diskImageURL;
    bool operator==(const AvailableUpdate&) const = default;
};

struct StableReleaseManifest {
    struct Artifact {
        QString architecture;
        QString filename;
        QString kind;
        QString url;  // as written; checked to be a URL when decoded
        bool operator==(const Artifact&) const = default;
    };

    std::int64_t schemaVersion = 0;
    QString channel;
    QString version;
    std::int64_t bundleVersion = 0;
    QList<Artifact> artifacts;

    static std::expected<StableReleaseManifest, DecodingError> decode(const QByteArray& json);

    // An update when the manifest is newer than the app, none when the app is current;
    // a manifest that breaks any rule is an error.
    std::expected<std::optional<AvailableUpdate>, StableReleaseError> availableUpdate(
        const QString& currentVersion, std::int64_t currentBundleVersion,
        const ReleasePlatform& platform = ReleasePlatform::current()) const;
};

struct AppVersion {
    // The app's version text, "Unknown" when the dictionary has none.
    static QString current(const std::optional<QJsonObject>& infoDictionary);
    // The app's build number when it is a positive integer.
    static std::optional<std::int64_t> bundleVersion(
        const std::optional<QJsonObject>& infoDictionary);
};

}  // namespace tavix::desktop

Q_DECLARE_METATYPE(tavix::desktop::AvailableUpdate)
