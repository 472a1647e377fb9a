// Paths, namespace rules, environment merging, runtime lookup and the generated Info.json.
#include "desktop/core/launch_configuration.h"
#include "desktop/core/app_paths.h"
#include "desktop/core/bundle.h"
#include "desktop/core/tests/test_support.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavix::desktop {
namespace {

using testing::readFile;
using testing::writeFile;
using testing::writeScript;
using Validation = std::expected<std::optional<QString>, ClusterNamespaceValidationError>;

TEST(ValidateCustomNamespace, TrimsThenChecksLengthThenCharacters) {
    const QString letters64(64, QLatin1Char('a'));
    const QString letters65(65, QLatin1Char('a'));
    struct Case {
        QString input;
        Validation expected;
    };
    const Case cases[] = {
        {QStringLiteral("  team-a  "), std::optional<QString>(QStringLiteral("team-a"))},
        {QStringLiteral(" \n\t  \r\n "), std::optional<QString>()},
        {QString(), std::optional<QString>()},
        {letters64, std::optional<QString>(letters64)},
        {letters65, std::unexpected(ClusterNamespaceValidationError::tooLong)},
        // Too long wins over a bad character.
        {QString(60, QLatin1Char('b')) + QStringLiteral("c d e"),
         std::unexpected(ClusterNamespaceValidationError::tooLong)},
        {QStringLiteral("team a"),
         std::unexpected(ClusterNamespaceValidationError::invalidCharacters)},
        {QStringLiteral("équipe"),
         std::unexpected(ClusterNamespaceValidationError::invalidCharacters)},
        {QStringLiteral("team/a"),
         std::unexpected(ClusterNamespaceValidationError::invalidCharacters)},
        {QStringLiteral("Lab-7:north_wing.v2"),
         std::optional<QString>(QStringLiteral("Lab-7:north_wing.v2"))},
        // 40 "e + combining acute" are 80 code points but 40 characters: not too long.
        {QString(QStringLiteral("e\u0301")).repeated(40),
         std::unexpected(ClusterNamespaceValidationError::invalidCharacters)},
        // 65 "e + combining acute" clusters are 130 code points but 65 characters.
        {QString(QStringLiteral("e\u0301")).repeated(65),
         std::unexpected(ClusterNamespaceValidationError::tooLong)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RuntimeLaunchConfiguration::validateCustomNamespace(c.input), c.expected)
            << c.input.toStdString();
    }
    EXPECT_EQ(description(ClusterNamespaceValidationError::tooLong), "Use 64 characters or fewer.");
    EXPECT_EQ(description(ClusterNamespaceValidationError::invalidCharacters),
              "Use letters, numbers, periods, underscores, colons, or hyphens.");
}

class ConfigurationTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    QSettings defaults{dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat};
};

TEST_F(ConfigurationTest, PinnedNamespaceWinsAndIsOnlyTrimmed) {
    defaults.setValue(kCustomNamespaceKey, QStringLiteral("  custom-ns "));
    const QJsonObject pinned{{kBundledNamespaceKey, QStringLiteral("  lab floor 3 \n")}};
    const auto configuration = RuntimeLaunchConfiguration::resolve(pinned, defaults);
    EXPECT_EQ(configuration.bundledNamespace, QStringLiteral("lab floor 3"));
    EXPECT_EQ(configuration.customNamespace, QStringLiteral("custom-ns"));
    EXPECT_EQ(configuration.effectiveNamespace(), QStringLiteral("lab floor 3"));
    EXPECT_TRUE(configuration.isPinned());

    // The same stored custom namespace is used again in a build without a pin.
    const auto unpinned = RuntimeLaunchConfiguration::resolve(QJsonObject{}, defaults);
    EXPECT_EQ(unpinned.effectiveNamespace(), QStringLiteral("custom-ns"));
    EXPECT_FALSE(unpinned.isPinned());
}

TEST_F(ConfigurationTest, BlankOrNonTextEntriesAreAbsent) {
    defaults.setValue(kCustomNamespaceKey, QStringLiteral("   "));
    const struct {
        std::optional<QJsonObject> dictionary;
    } cases[] = {{std::nullopt},
                 {QJsonObject{}},
                 {QJsonObject{{kBundledNamespaceKey, 42}}},
                 {QJsonObject{{kBundledNamespaceKey, QStringLiteral(" \n ")}}}};
    for (const auto& c : cases) {
        const auto configuration = RuntimeLaunchConfiguration::resolve(c.dictionary, defaults);
        EXPECT_EQ(configuration, RuntimeLaunchConfiguration{});
        EXPECT_TRUE(configuration.environmentOverrides().isEmpty());
    }
}

TEST(RuntimeEnvironmentTest, LaunchNeverInheritsTheAppsNamespace) {
    const Environment base{{QStringLiteral("TAVIX_LIBP2P_NAMESPACE"), QStringLiteral("inherited")},
                           {QStringLiteral("PATH"), QStringLiteral("/usr/bin")}};
    const QSet<QString> removals{QStringLiteral("TAVIX_LIBP2P_NAMESPACE")};

    EXPECT_EQ(RuntimeEnvironment::merging(base, {}, removals),
              (Environment{{QStringLiteral("PATH"), QStringLiteral("/usr/bin")}}));

    const RuntimeLaunchConfiguration configured{std::nullopt, QStringLiteral("team-a")};
    EXPECT_EQ(RuntimeEnvironment::merging(base, configured.environmentOverrides(), removals),
              (Environment{{QStringLiteral("PATH"), QStringLiteral("/usr/bin")},
                           {QStringLiteral("TAVIX_LIBP2P_NAMESPACE"), QStringLiteral("team-a")}}));
    // Overrides replace values already there; other keys pass through.
    EXPECT_EQ(
        RuntimeEnvironment::merging(base, {{QStringLiteral("PATH"), QStringLiteral("/bin")}}, {}),
        (Environment{{QStringLiteral("TAVIX_LIBP2P_NAMESPACE"), QStringLiteral("inherited")},
                     {QStringLiteral("PATH"), QStringLiteral("/bin")}}));
}

TEST(RuntimeNamespaceStateTest, RestartRequiredOnlyForARunningChildWithAnotherNamespace) {
    const std::optional<QString> none;
    const std::optional<QString> a = QStringLiteral("a");
    const std::optional<QString> b = QStringLiteral("b");
    EXPECT_FALSE((RuntimeNamespaceState{b, a, false}.restartRequired()));
    EXPECT_FALSE((RuntimeNamespaceState{none, none, true}.restartRequired()));
    EXPECT_FALSE((RuntimeNamespaceState{a, a, true}.restartRequired()));
    EXPECT_TRUE((RuntimeNamespaceState{b, a, true}.restartRequired()));
    EXPECT_TRUE((RuntimeNamespaceState{a, none, true}.restartRequired()));
    EXPECT_TRUE((RuntimeNamespaceState{none, a, true}.restartRequired()));
}

TEST(AppPathsTest, LayoutUnderGivenAndXdgDirectories) {
    const AppPaths given(QStringLiteral("/lib-root"), QStringLiteral("/support-root"));
    EXPECT_EQ(given.logDirectory(), "/lib-root/Logs/Tavix");
    EXPECT_EQ(given.logFile(), "/lib-root/Logs/Tavix/tavix-runtime.log");
    EXPECT_EQ(given.runtimeWorkingDirectory(), "/support-root/Tavix/Runtime");

    const QByteArray oldState = qgetenv("XDG_STATE_HOME");
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_STATE_HOME", "/xdg/state");
    qputenv("XDG_DATA_HOME", "/xdg/data");
    const AppPaths xdg;
    EXPECT_EQ(xdg.logFile(), "/xdg/state/Logs/Tavix/tavix-runtime.log");
    EXPECT_EQ(xdg.runtimeWorkingDirectory(), "/xdg/data/Tavix/Runtime");
    qputenv("XDG_STATE_HOME", "relative/is/ignored");
    qunsetenv("XDG_DATA_HOME");
    const AppPaths fallback;
    EXPECT_EQ(fallback.logFile(), QDir::homePath() + "/.local/state/Logs/Tavix/tavix-runtime.log");
    EXPECT_EQ(fallback.runtimeWorkingDirectory(), QDir::homePath() + "/.local/share/Tavix/Runtime");
    qputenv("XDG_STATE_HOME", oldState);
    qputenv("XDG_DATA_HOME", oldData);

    EXPECT_EQ(AppPaths::dashboardURL().toString(), "http://127.0.0.1:52415");
    EXPECT_EQ(AppPaths::healthURL().toString(), "http://127.0.0.1:52415/node_id");
}

TEST(AppPathsTest, PrepareCreatesWhatIsMissingAndKeepsAnExistingLog) {
    QTemporaryDir dir;
    const AppPaths paths(dir.filePath("Library"), dir.filePath("Support"));
    ASSERT_TRUE(paths.prepareRuntimeDirectories());
    EXPECT_TRUE(QFileInfo(paths.runtimeWorkingDirectory()).isDir());
    ASSERT_TRUE(QFileInfo::exists(paths.logFile()));
    EXPECT_EQ(QFileInfo(paths.logFile()).size(), 0);

    writeFile(paths.logFile(), "earlier run\n");
    ASSERT_TRUE(paths.prepareRuntimeDirectories());
    EXPECT_EQ(readFile(paths.logFile()), "earlier run\n");
}

TEST(AppPathsTest, PrepareStopsAtTheFirstDirectoryError) {
    QTemporaryDir dir;
    writeFile(dir.filePath("Support"), "a file where a folder should be");
    const AppPaths paths(dir.filePath("Library"), dir.filePath("Support"));
    const auto prepared = paths.prepareRuntimeDirectories();
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().code, 0);
    EXPECT_FALSE(prepared.error().description.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(paths.logDirectory()));  // later steps did not run
}

TEST(RuntimeResolution, OverrideThenShippedThenNone) {
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("resources/Runtime");
    const QString shipped = writeScript(dir.filePath("resources/Runtime"), "Tavix", "exit 0");
    const QString custom = writeScript(dir.path(), "custom-runtime", "exit 0");
    const QString notExecutable = dir.filePath("plain-file");
    writeFile(notExecutable, "#!/bin/sh\n");
    const QString resources = dir.filePath("resources");
    const QString key = QString::fromLatin1(kRuntimeOverrideVariable);

    EXPECT_EQ(resolveRuntimeExecutable({{key, custom}}, resources), custom);
    EXPECT_EQ(resolveRuntimeExecutable({{key, notExecutable}}, resources), shipped);
    EXPECT_EQ(resolveRuntimeExecutable({{key, QString()}}, resources), shipped);
    EXPECT_EQ(resolveRuntimeExecutable({{key, notExecutable}}, dir.filePath("elsewhere")),
              std::nullopt);
    EXPECT_EQ(resolveRuntimeExecutable({}, std::nullopt), std::nullopt);
    EXPECT_EQ(resolveRuntimeExecutable({{key, dir.path()}}, std::nullopt),
              std::nullopt);  // a directory

    // A relative override is taken from the app's directory and kept absolute, so the
    // child, which starts in its own working directory, still finds it.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const auto relative =
        resolveRuntimeExecutable({{key, QStringLiteral("./custom-runtime")}}, std::nullopt);
    ASSERT_TRUE(QDir::setCurrent(before));
    ASSERT_TRUE(relative);
    EXPECT_TRUE(QDir::isAbsolutePath(*relative));
    EXPECT_EQ(QFileInfo(*relative).canonicalFilePath(), QFileInfo(custom).canonicalFilePath());
}

TEST(InfoDictionary, GeneratedFromTheBuildOptions) {
    const auto info = bundleInfoDictionary();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->value("CFBundleShortVersionString").toString(), TAVIX_TEST_VERSION);
    EXPECT_EQ(info->value("CFBundleVersion").toString(), TAVIX_TEST_BUILD_NUMBER);
    const QString pinned = QStringLiteral(TAVIX_TEST_PINNED_NAMESPACE);
    EXPECT_EQ(info->contains(kBundledNamespaceKey), !pinned.isEmpty());

    // A pinned build's dictionary, made by the same CMake function, escapes and keeps the text.
    const auto pinnedInfo = loadInfoDictionary(":/test-pinned/Info.json");
    ASSERT_TRUE(pinnedInfo);
    // "@NAME@" stays as typed: the build substitutes nothing inside a namespace.
    EXPECT_EQ(pinnedInfo->value(kBundledNamespaceKey).toString(),
              "  team \"blue\" @PROJECT_NAME@ ");
    EXPECT_EQ(pinnedInfo->value("CFBundleVersion").toString(), "17");
    QTemporaryDir dir;
    QSettings defaults(dir.filePath("d.ini"), QSettings::IniFormat);
    EXPECT_EQ(RuntimeLaunchConfiguration::resolve(pinnedInfo, defaults).bundledNamespace,
              QStringLiteral("team \"blue\" @PROJECT_NAME@"));
    EXPECT_EQ(loadInfoDictionary(":/nowhere/Info.json"), std::nullopt);
}

}  // namespace
}  // namespace tavix::desktop
