// Manifest decoding, the update rule and version parsing.
#include "desktop/core/release_manifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>

#include <gtest/gtest.h>

namespace tavix::desktop {
namespace {

using Outcome = std::expected<std::optional<AvailableUpdate>, StableReleaseError>;

// The platform the checks run for by default (this machine's), and another architecture.
const ReleasePlatform here = ReleasePlatform::current();
const ReleasePlatform otherArchitecture =
    ReleasePlatform::linux(here.architecture == "x86_64" ? "arm64" : "x86_64");

QString downloadURL(const ReleasePlatform& platform, const QString& version, qint64 build) {
    return QStringLiteral("https://%1%2%3/%4/%5")
        .arg(kReleaseServerHost, platform.artifactPathPrefix, version)
        .arg(build)
        .arg(platform.fileName(version, build));
}

QJsonObject artifact(const QString& version, qint64 build, const ReleasePlatform& platform = here,
                     const QString& kind = here.kind) {
    return QJsonObject{{"architecture", platform.architecture},
                       {"filename", platform.fileName(version, build)},
                       {"kind", kind},
                       {"url", downloadURL(platform, version, build)}};
}

QJsonObject manifestJson(const QString& version, qint64 build) {
    return QJsonObject{{"schema_version", 1},
                       {"channel", "stable"},
                       {"version", version},
                       {"bundle_version", build},
                       {"artifacts", QJsonArray{artifact(version, build)}},
                       {"release_notes", "ignored"}};
}

Outcome check(const QJsonObject& json, const QString& appVersion, qint64 appBuild) {
    const auto manifest = StableReleaseManifest::decode(QJsonDocument(json).toJson());
    EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().message.toStdString());
    if (!manifest) return std::unexpected(StableReleaseError::invalidResponse);
    return manifest->availableUpdate(appVersion, appBuild);
}

std::optional<AvailableUpdate> update(const QString& version, qint64 build) {
    const QJsonObject a = artifact(version, build);
    return AvailableUpdate{version, build, QUrl(a["url"].toString())};
}

TEST(AvailableUpdateRule, VersionThenBuildDecide) {
    const struct {
        QString app;
        qint64 appBuild;
        QString remote;
        qint64 remoteBuild;
        Outcome expected;
    } cases[] = {
        {"1.2.3", 10, "1.2.4", 5, update("1.2.4", 5)},    // the version decides first
        {"1.2.3", 10, "1.2.3", 11, update("1.2.3", 11)},  // same version, newer build
        {"1.2.3", 10, "1.2.3", 10, std::optional<AvailableUpdate>()},
        {"1.3.0", 1, "1.2.9", 99, std::optional<AvailableUpdate>()},
        {"1.9.0", 1, "1.10.0", 1, update("1.10.0", 1)},  // numbers, not text
        {"1.2.3", 0, "1.2.3", 1, update("1.2.3", 1)},    // no build number of our own
        {"01.2.3", 10, "1.2.3", 10, std::optional<AvailableUpdate>()},
        {"Unknown", 1, "1.2.3", 1, std::unexpected(StableReleaseError::invalidVersion)},
        {"1.2", 1, "1.2.3", 1, std::unexpected(StableReleaseError::invalidVersion)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(manifestJson(c.remote, c.remoteBuild), c.app, c.appBuild), c.expected)
            << c.app.toStdString() << " vs " << c.remote.toStdString();
    }
}

TEST(AvailableUpdateRule, ManifestRulesInOrder) {
    const auto with = [](auto change) {
        QJsonObject json = manifestJson("2.0.0", 3);
        change(json);
        return check(json, "1.0.0", 1);
    };
    const auto invalidManifest = std::unexpected(StableReleaseError::invalidManifest);
    const auto invalidVersion = std::unexpected(StableReleaseError::invalidVersion);
    EXPECT_EQ(with([](QJsonObject& j) { j["schema_version"] = 2; }), invalidManifest);
    EXPECT_EQ(with([](QJsonObject& j) { j["channel"] = "beta"; }), invalidManifest);
    EXPECT_EQ(with([](QJsonObject& j) { j["bundle_version"] = 0; }), invalidManifest);
    // The schema is checked before the version.
    EXPECT_EQ(with([](QJsonObject& j) {
                  j["schema_version"] = 2;
                  j["version"] = "x";
              }),
              invalidManifest);
    for (const char* bad : {"2.0", "2.0.0.1", "2..0", "v2.0.0", "2.0.0-beta", " 2.0.0", "+2.0.0",
                            "2.0.99999999999999999999"}) {
        EXPECT_EQ(with([&](QJsonObject& j) { j["version"] = bad; }), invalidVersion) << bad;
    }
    EXPECT_EQ(with([](QJsonObject& j) { j["artifacts"] = QJsonArray{}; }), invalidManifest);
    EXPECT_EQ(with([](QJsonObject& j) {
                  j["artifacts"] = QJsonArray{artifact("2.0.0", 3), artifact("2.0.0", 3)};
              }),
              invalidManifest);
    EXPECT_EQ(with([](QJsonObject& j) {
                  j["artifacts"] = QJsonArray{artifact("2.0.0", 3, otherArchitecture)};
              }),
              invalidManifest);
    // Other kinds and architectures are ignored beside the one artifact for this machine.
    EXPECT_EQ(with([](QJsonObject& j) {
                  j["artifacts"] =
                      QJsonArray{artifact("2.0.0", 3, here, "zip"),
                                 artifact("2.0.0", 3, otherArchitecture), artifact("2.0.0", 3)};
              }),
              Outcome(update("2.0.0", 3)));
    EXPECT_EQ(with([](QJsonObject& j) {
                  QJsonObject a = artifact("2.0.0", 3);
                  a["filename"] = "Tavix-2.0.0" + here.fileSuffix;
                  j["artifacts"] = QJsonArray{a};
              }),
              invalidManifest);
    const QString name = here.fileName("2.0.0", 3);
    for (const QString& url :
         {"https://elsewhere.example" + here.artifactPathPrefix + "2.0.0/3/" + name,
          "http://releases.tavix.app" + here.artifactPathPrefix + "2.0.0/3/" + name,
          "https://releases.tavix.app" + here.artifactPathPrefix + "2.0.0/4/" + name,
          "https://releases.tavix.app/desktop/macos/2.0.0/3/" + name}) {
        EXPECT_EQ(with([&](QJsonObject& j) {
                      QJsonObject a = artifact("2.0.0", 3);
                      a["url"] = url;
                      j["artifacts"] = QJsonArray{a};
                  }),
                  invalidManifest)
            << url.toStdString();
    }
}

TEST(ReleasePlatformTest, LinuxAskForTheAppImageOfThisMachine) {
    const struct {
        ReleasePlatform platform;
        const char* manifestURL;
        const char* downloadURL;
    } cases[] = {
        {ReleasePlatform::linux("x86_64"), "https://releases.tavix.app/desktop/linux/latest.json",
         "https://releases.tavix.app/desktop/linux/1.4.0/7/Tavix-1.4.0-7-linux-x86_64.AppImage"},
        {ReleasePlatform::linux("arm64"), "https://releases.tavix.app/desktop/linux/latest.json",
         "https://releases.tavix.app/desktop/linux/1.4.0/7/Tavix-1.4.0-7-linux-arm64.AppImage"},
        {ReleasePlatform::macOS(), "https://releases.tavix.app/desktop/macos/latest.json",
         "https://releases.tavix.app/desktop/macos/1.4.0/7/Tavix-1.4.0-7-macOS-arm64.dmg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stableManifestURL(c.platform).toString(), c.manifestURL);
        EXPECT_EQ(downloadURL(c.platform, "1.4.0", 7), c.downloadURL);
        QJsonObject json = manifestJson("1.4.0", 7);
        json["artifacts"] = QJsonArray{artifact("1.4.0", 7, c.platform, c.platform.kind)};
        const auto manifest = StableReleaseManifest::decode(QJsonDocument(json).toJson());
        ASSERT_TRUE(manifest);
        EXPECT_EQ(manifest->availableUpdate("1.3.0", 1, c.platform),
                  Outcome(AvailableUpdate{"1.4.0", 7, QUrl(c.downloadURL)}));
        // Each platform refuses the others' downloads.
        for (const auto& other : cases) {
            if (other.platform == c.platform) continue;
            EXPECT_EQ(manifest->availableUpdate("1.3.0", 1, other.platform),
                      Outcome(std::unexpected(StableReleaseError::invalidManifest)));
        }
    }
    // This build runs on Linux: it asks for the AppImage of the machine it runs on.
    const QString machine = QSysInfo::currentCpuArchitecture();
    EXPECT_EQ(ReleasePlatform::current(), ReleasePlatform::linux(machine));
    EXPECT_TRUE(machine == "x86_64" || machine == "arm64") << machine.toStdString();
}

TEST(ManifestDecoding, MissingKeysWrongTypesAndBadJsonFail) {
    const auto decodes = [](const QByteArray& text) {
        return StableReleaseManifest::decode(text).has_value();
    };
    const QByteArray good = QJsonDocument(manifestJson("1.0.0", 1)).toJson();
    EXPECT_TRUE(decodes(good));
    EXPECT_FALSE(decodes("{not json"));
    EXPECT_FALSE(decodes("[]"));
    for (const char* key :
         {"schema_version", "channel", "version", "bundle_version", "artifacts"}) {
        QJsonObject json = manifestJson("1.0.0", 1);
        json.remove(key);
        EXPECT_FALSE(decodes(QJsonDocument(json).toJson())) << key;
    }
    for (const char* key : {"architecture", "filename", "kind", "url"}) {
        QJsonObject json = manifestJson("1.0.0", 1);
        QJsonObject a = artifact("1.0.0", 1);
        a.remove(key);
        json["artifacts"] = QJsonArray{a};
        EXPECT_FALSE(decodes(QJsonDocument(json).toJson())) << key;
    }
    const auto withValue = [](const char* key, const QJsonValue& value) {
        QJsonObject json = manifestJson("1.0.0", 1);
        json[key] = value;
        return StableReleaseManifest::decode(QJsonDocument(json).toJson()).has_value();
    };
    EXPECT_FALSE(withValue("schema_version", "1"));
    EXPECT_FALSE(withValue("schema_version", 1.5));
    EXPECT_FALSE(withValue("bundle_version", true));
    EXPECT_FALSE(withValue("version", 1));
    EXPECT_FALSE(withValue("artifacts", QJsonObject{}));
    EXPECT_FALSE(withValue("artifacts", QJsonArray{"not an object"}));
    QJsonObject badURL = artifact("1.0.0", 1);
    badURL["url"] = "http://[broken";
    EXPECT_FALSE(withValue("artifacts", QJsonArray{badURL}));
}

TEST(StableVersionTest, ParsesExactlyThreeDecimalParts) {
    EXPECT_EQ(StableVersion::from(u"1.2.3"), (StableVersion{1, 2, 3}));
    EXPECT_EQ(StableVersion::from(u"01.002.0"), (StableVersion{1, 2, 0}));
    EXPECT_EQ(StableVersion::from(u"9223372036854775807.0.0"), (StableVersion{INT64_MAX, 0, 0}));
    for (const char16_t* bad :
         {u"", u"1", u"1.2", u"1.2.3.4", u"1..3", u"1.2.", u"a.2.3", u"1.2.3a", u"-1.2.3",
          u"1.2.+3", u"1. 2.3", u"9223372036854775808.0.0", u"١.٢.٣"}) {
        EXPECT_EQ(StableVersion::from(bad), std::nullopt) << QString::fromUtf16(bad).toStdString();
    }
    EXPECT_LT((StableVersion{1, 9, 0}), (StableVersion{1, 10, 0}));
    EXPECT_LT((StableVersion{1, 2, 3}), (StableVersion{2, 0, 0}));
}

TEST(AppVersionTest, ReadsVersionAndPositiveBuildNumber) {
    EXPECT_EQ(AppVersion::current(std::nullopt), "Unknown");
    EXPECT_EQ(AppVersion::current(QJsonObject{{kVersionKey, ""}}), "Unknown");
    EXPECT_EQ(AppVersion::current(QJsonObject{{kVersionKey, 3}}), "Unknown");
    EXPECT_EQ(AppVersion::current(QJsonObject{{kVersionKey, "1.4.0"}}), "1.4.0");
    const struct {
        QJsonValue value;
        std::optional<std::int64_t> expected;
    } cases[] = {{"42", 42},
                 {"+7", 7},
                 {"0", std::nullopt},
                 {"-3", std::nullopt},
                 {"12a", std::nullopt},
                 {"", std::nullopt},
                 {" 5", std::nullopt},
                 {42, std::nullopt},
                 {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(AppVersion::bundleVersion(QJsonObject{{kBuildNumberKey, c.value}}), c.expected);
    }
    EXPECT_EQ(AppVersion::bundleVersion(std::nullopt), std::nullopt);
    EXPECT_EQ(stableManifestURL().toString(),
              QStringLiteral("https://%1/desktop/linux/latest.json").arg(kReleaseServerHost));
}

}  // namespace
}  // namespace tavix::desktop
