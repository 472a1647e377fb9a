#pragma once
// The cluster namespace: which one is in force, how the user's text is checked, and
// the environment the runtime child gets. Pure values and functions, no I/O beyond
// reading the settings store handed in.

#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QSet>
#include <QSettings>
#include <QString>

#include <expected>
#include <optional>

namespace tavix::desktop {

// The variable that carries the namespace to the runtime (and on to its bindings).
inline constexpr char kNamespaceVariable[] = "TAVIX_LIBP2P_NAMESPACE";
// Info.json key of a namespace pinned by the build; it always wins when present.
inline constexpr char kBundledNamespaceKey[] = "TavixLibp2PNamespace";
// Settings key of the namespace the user saved.
inline constexpr char kCustomNamespaceKey[] = "TavixCustomLibp2PNamespace";
// Longest namespace a user may type, in user-perceived characters.
inline constexpr int kMaximumNamespaceLength = 64;

using Environment = QMap<QString, QString>;

enum class ClusterNamespaceValidationError { tooLong, invalidCharacters };
QString description(ClusterNamespaceValidationError error);

// Trims whitespace and line breaks at both ends; blank text is no namespace.
std::optional<QString> normalizedNamespace(const std::optional<QString>& text);

struct RuntimeLaunchConfiguration {
    std::optional<QString> bundledNamespace;
    std::optional<QString> customNamespace;

    std::optional<QString> effectiveNamespace() const {
        return bundledNamespace ? bundledNamespace : customNamespace;
    }
    bool isPinned() const { return bundledNamespace.has_value(); }
    Environment environmentOverrides() const;

    static RuntimeLaunchConfiguration resolve(const std::optional<QJsonObject>& infoDictionary,
                                              const QSettings& userDefaults);
    // The cleaned namespace, or none for "use default discovery".
    static std::expected<std::optional<QString>, ClusterNamespaceValidationError>
    validateCustomNamespace(const QString& text);

    bool operator==(const RuntimeLaunchConfiguration&) const = default;
};

struct RuntimeNamespaceState {
    std::optional<QString> configuredNamespace;
    std::optional<QString> activeNamespace;
    bool hasActiveRuntime = false;

    // The running child was started with another namespace than the next start uses.
    bool restartRequired() const {
        return hasActiveRuntime && configuredNamespace != activeNamespace;
    }
    bool operator==(const RuntimeNamespaceState&) const = default;
};

struct RuntimeEnvironment {
    static Environment merging(const Environment& base, const Environment& overrides,
                               const QSet<QString>& removals);
    // This process's environment as it is right now.
    static Environment current();
};

}  // namespace tavix::desktop

Q_DECLARE_METATYPE(tavix::desktop::RuntimeLaunchConfiguration)
Q_DECLARE_METATYPE(tavix::desktop::RuntimeNamespaceState)
