#include "desktop/app/panel_model.h"

namespace tavix::desktop::ui {

using Kind = RuntimePhase::Kind;

StatusSymbol statusSymbol(const RuntimePhase& phase) {
    switch (phase.kind()) {
        case Kind::stopped:
            return {QStringLiteral("circle"), SymbolColor::secondary, false};
        case Kind::starting:
            return {QStringLiteral("clock.fill"), SymbolColor::orange, true};
        case Kind::running:
            return {QStringLiteral("checkmark.circle.fill"), SymbolColor::green, false};
        case Kind::stopping:
            return {QStringLiteral("clock.fill"), SymbolColor::orange, true};
        case Kind::failed:
            return {QStringLiteral("exclamationmark.triangle.fill"), SymbolColor::red, false};
    }
    return {};
}

// What the texts call this machine: "Mac" on macOS, "computer" elsewhere.
#ifdef Q_OS_MACOS
#define TAVIX_THIS_MACHINE "Mac"
#else
#define TAVIX_THIS_MACHINE "computer"
#endif

QString phaseDetail(const RuntimePhase& phase) {
    switch (phase.kind()) {
        case Kind::stopped:
            return QStringLiteral("Start Tavix when you are ready to join this " TAVIX_THIS_MACHINE
                                  " to the cluster.");
        case Kind::starting:
            return QStringLiteral("Preparing the local node and dashboard.");
        case Kind::running:
            return QStringLiteral("The local Tavix dashboard is available.");
        case Kind::stopping:
            return QStringLiteral("Waiting for the local node to shut down safely.");
        case Kind::failed:
            return phase.message();
    }
    return {};
}

std::optional<QString> displayedNamespace(const RuntimeNamespaceState& state) {
    return state.hasActiveRuntime ? state.activeNamespace : state.configuredNamespace;
}

QString clusterLine(const RuntimeNamespaceState& state) {
    return QStringLiteral("Cluster: ") +
           displayedNamespace(state).value_or(QStringLiteral("Default"));
}

PrimaryAction primaryAction(const RuntimeStore& store) {
    if (store.canStart()) return PrimaryAction::start;
    if (store.ownsRunningProcess() && !store.phase().is(Kind::stopping)) return PrimaryAction::stop;
    return PrimaryAction::none;
}

bool dashboardEnabled(const RuntimePhase& phase) {
    return phase.is(Kind::running);
}

UpdateRow updateRow(const std::optional<AvailableUpdate>& update, bool isChecking) {
    if (update) {
        return {QStringLiteral("Download ") + update->version + QStringLiteral("\u2026"),
                QStringLiteral("arrow.down.circle"), true, true};
    }
    return {isChecking ? QStringLiteral("Checking for Updates\u2026")
                       : QStringLiteral("Check for Updates\u2026"),
            QStringLiteral("arrow.clockwise"), !isChecking, false};
}

QString menuBarAccessibilityLabel(const RuntimePhase& phase,
                                  const std::optional<AvailableUpdate>& update) {
    if (update)
        return QStringLiteral("Tavix: update ") + update->version + QStringLiteral(" available");
    return QStringLiteral("Tavix: ") + phase.title();
}

}  // namespace tavix::desktop::ui
