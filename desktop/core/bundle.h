#pragma once
// What the app knows about its own installation: the information dictionary that the
// build generates (Info.json in the resources), the resources directory and the runtime
// executable shipped in it.

#include "desktop/core/launch_configuration.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace tavix::desktop {

// Resource path of the generated dictionary (version, build number, pinned namespace).
inline constexpr char kInfoDictionaryResource[] = ":/tavix-desktop/Info.json";
// Path of a runtime executable that replaces the shipped one.
inline constexpr char kRuntimeOverrideVariable[] = "TAVIX_DESKTOP_RUNTIME";

// A JSON object read from `path` (a file or a resource); none when missing or not an object.
std::optional<QJsonObject> loadInfoDictionary(const QString& path);
// This build's dictionary.
std::optional<QJsonObject> bundleInfoDictionary();

// The install's share/tavix-desktop beside bin/, else the program's own directory (a
// build tree); none without an application object.
std::optional<QString> bundleResourcesDirectory();

// The runtime to start: the override variable if it names an executable file, else
// Runtime/Tavix in the resources directory if executable, else none.
std::optional<QString> resolveRuntimeExecutable(const Environment& environment,
                                                const std::optional<QString>& resourcesDirectory);
// The same for this process; the store resolves it once, at creation.
std::optional<QString> resolveRuntimeExecutable();

}  // namespace tavix::desktop
