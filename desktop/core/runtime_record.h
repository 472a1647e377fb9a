#pragma once
// What the app remembers about the runtime it started, so that a later run of the app
// (after a crash or a kill) can still stop it. The runtime leads its own session and
// outlives the app; without this note nothing could tell it from a runtime someone
// else started.
//
// A process is recognised by its pid together with its start time (from /proc, in
// clock ticks since boot) and the boot it was started in: a pid is reused by another
// process only after the first one is gone, and never with the same start time in the
// same boot. Once the runtime has answered, its executable (/proc/<pid>/exe) is noted
// too and must still match: the launcher script replaces itself with the interpreter,
// so earlier than that the executable says nothing.

#include <QString>

#include <sys/types.h>
#include <optional>

namespace tavix::desktop {

// The kernel's view of one live process; absent once it has exited (or never was).
struct ProcessIdentity {
    pid_t pid = 0;
    quint64 startTime = 0;  // field 22 of /proc/<pid>/stat
    QString bootId;         // /proc/sys/kernel/random/boot_id

    static std::optional<ProcessIdentity> of(pid_t pid);
    static std::optional<QString> executableOf(pid_t pid);  // /proc/<pid>/exe, resolved
    bool operator==(const ProcessIdentity&) const = default;
};

struct RuntimeRecord {
    ProcessIdentity process;
    QString executable;                      // empty until the runtime first answered
    std::optional<QString> activeNamespace;  // what it was started with

    // Absent when the file is missing or is not a record this app wrote.
    static std::optional<RuntimeRecord> load(const QString& file);
    // Written whole or not at all; false when the file system refused.
    bool save(const QString& file) const;
    static void remove(const QString& file);

    // The recorded process is alive and is the very one recorded.
    bool stillRunning() const;

    bool operator==(const RuntimeRecord&) const = default;
};

}  // namespace tavix::desktop
