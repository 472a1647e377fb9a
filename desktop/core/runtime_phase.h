#pragma once
// The runtime's lifecycle as the user sees it.

#include <QMetaType>
#include <QObject>
#include <QString>

namespace tavix::desktop {

class RuntimePhase {
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)
public:
    enum class Kind { stopped, starting, running, stopping, failed };
    Q_ENUM(Kind)

    RuntimePhase() = default;
    static RuntimePhase stopped() { return RuntimePhase(Kind::stopped); }
    static RuntimePhase starting() { return RuntimePhase(Kind::starting); }
    static RuntimePhase running() { return RuntimePhase(Kind::running); }
    static RuntimePhase stopping() { return RuntimePhase(Kind::stopping); }
    static RuntimePhase failed(QString message) { return RuntimePhase(Kind::failed, std::move(message)); }

    Kind kind() const { return m_kind; }
    // What went wrong; empty unless failed.
    const QString& message() const { return m_message; }
    // The short text the menu shows.
    QString title() const;

    bool is(Kind kind) const { return m_kind == kind; }
    bool operator==(const RuntimePhase&) const = default;

private:
    explicit RuntimePhase(Kind kind, QString message = {}) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind = Kind::stopped;
    QString m_message;
};

}  // namespace tavix::desktop

Q_DECLARE_METATYPE(tavix::desktop::RuntimePhase)
