#pragma once
// What the panel and the tray icon show for the stores' current values: texts, symbols
// and which rows exist. Pure functions, so the rules read in one place and the widgets
// only draw them.

#include "desktop/core/runtime_phase.h"
#include "desktop/core/runtime_store.h"
#include "desktop/core/update_store.h"

#include <QString>

namespace tavix::desktop::ui {

enum class SymbolColor { secondary, orange, green, red };

struct StatusSymbol {
    QString symbol;
    SymbolColor color;
    bool pulsing;
    bool operator==(const StatusSymbol&) const = default;
};

StatusSymbol statusSymbol(const RuntimePhase& phase);
// The second line under the phase title.
QString phaseDetail(const RuntimePhase& phase);
// The namespace the cluster line names: the running child's while one is active, else
// the one the next start will use; none means the default network.
std::optional<QString> displayedNamespace(const RuntimeNamespaceState& state);
QString clusterLine(const RuntimeNamespaceState& state);

// The one prominent button: Start, Stop, or none (stopping, or a runtime not ours).
enum class PrimaryAction { none, start, stop };
PrimaryAction primaryAction(const RuntimeStore& store);
bool dashboardEnabled(const RuntimePhase& phase);

struct UpdateRow {
    QString title;
    QString symbol;
    bool enabled;
    bool downloads;  // true: opens the update's download; false: checks now
    bool operator==(const UpdateRow&) const = default;
};
UpdateRow updateRow(const std::optional<AvailableUpdate>& update, bool isChecking);

// What screen readers and the tray's tooltip say about the icon.
QString menuBarAccessibilityLabel(const RuntimePhase& phase,
                                  const std::optional<AvailableUpdate>& update);

}  // namespace tavix::desktop::ui
