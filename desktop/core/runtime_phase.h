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
    // Why a failed phase failed, where the store acts on it: a runtime that never
    // answered its startup probes is still starting, so a later answer clears it.
    enum class Failure { none, other, still_starting };
    Q_ENUM(Failure)

    RuntimePhase() = default;
    static RuntimePhase stopped() { return RuntimePhase(Kind::stopped); }
    static RuntimePhase starting() { return RuntimePhase(Kind::starting); }
    static RuntimePhase running() { return RuntimePhase(Kind::running); }
    static RuntimePhase stopping() { return RuntimePhase(Kind::stopping); }
    static RuntimePhase failed(QString message, Failure failure = Failure::other) {
        return RuntimePhase(Kind::failed, std::move(message), failure);
    }

    Kind kind() const { return m_kind; }
    // Failure::none unless failed.
    Failure failure() const { return m_failure; }
    // What went wrong; empty unless failed.
    const QString& message() const { return m_message; }
    // The short text the menu shows.
    QString title() const;

    bool is(Kind kind) const { return m_kind == kind; }
    bool operator==(const RuntimePhase&) const = default;

  private:
    explicit RuntimePhase(Kind kind, QString message = {}, Failure failure = Failure::none)
        : m_kind(kind), m_message(std::move(message)), m_failure(failure) {}

    Kind m_kind = Kind::stopped;
    QString m_message;
    Failure m_failure = Failure::none;
};

}  // namespace tavix::desktop

Q_DECLARE_METATYPE(tavix::desktop::RuntimePhase)
