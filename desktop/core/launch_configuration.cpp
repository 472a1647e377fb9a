#include "desktop/core/launch_configuration.h"

#include <QProcessEnvironment>
#include <QTextBoundaryFinder>

namespace tavix::desktop {

QString description(ClusterNamespaceValidationError error) {
    switch (error) {
        case ClusterNamespaceValidationError::tooLong:
            return QStringLiteral("Use 64 characters or fewer.");
        case ClusterNamespaceValidationError::invalidCharacters:
            return QStringLiteral(
                "Use letters, numbers, periods, underscores, colons, or hyphens.");
    }
    return {};
}

std::optional<QString> normalizedNamespace(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

Environment RuntimeLaunchConfiguration::environmentOverrides() const {
    Environment overrides;
    if (const auto active = effectiveNamespace()) {
        overrides.insert(QString::fromLatin1(kNamespaceVariable), *active);
    }
    return overrides;
}

RuntimeLaunchConfiguration RuntimeLaunchConfiguration::resolve(
    const std::optional<QJsonObject>& infoDictionary, const QSettings& userDefaults) {
    RuntimeLaunchConfiguration configuration;
    if (infoDictionary) {
        const QJsonValue pinned = infoDictionary->value(QLatin1String(kBundledNamespaceKey));
        if (pinned.isString())
            configuration.bundledNamespace = normalizedNamespace(pinned.toString());
    }
    const QVariant custom = userDefaults.value(QLatin1String(kCustomNamespaceKey));
    if (custom.isValid() && custom.canConvert<QString>()) {
        configuration.customNamespace = normalizedNamespace(custom.toString());
    }
    return configuration;
}

namespace {

int userPerceivedLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

bool isAllowedNamespaceByte(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == ':' || byte == '-';
}

}  // namespace

std::expected<std::optional<QString>, ClusterNamespaceValidationError>
RuntimeLaunchConfiguration::validateCustomNamespace(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::optional<QString>();
    // Length first: a long text with a bad character is reported as too long.
    if (userPerceivedLength(trimmed) > kMaximumNamespaceLength) {
        return std::unexpected(ClusterNamespaceValidationError::tooLong);
    }
    for (const char byte : trimmed.toUtf8()) {
        if (!isAllowedNamespaceByte(static_cast<unsigned char>(byte))) {
            return std::unexpected(ClusterNamespaceValidationError::invalidCharacters);
        }
    }
    return std::optional<QString>(trimmed);
}

Environment RuntimeEnvironment::merging(const Environment& base, const Environment& overrides,
                                        const QSet<QString>& removals) {
    Environment merged = base;
    for (const QString& key : removals) merged.remove(key);
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it)
        merged.insert(it.key(), it.value());
    return merged;
}

Environment RuntimeEnvironment::current() {
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    Environment environment;
    for (const QString& key : system.keys()) environment.insert(key, system.value(key));
    return environment;
}

}  // namespace tavix::desktop
