#include "desktop/core/runtime_phase.h"

namespace tavix::desktop {

QString RuntimePhase::title() const {
    switch (m_kind) {
        case Kind::stopped:
            return QStringLiteral("Stopped");
        case Kind::starting:
            return QStringLiteral("Starting");
        case Kind::running:
            return QStringLiteral("Ready");
        case Kind::stopping:
            return QStringLiteral("Stopping");
        case Kind::failed:
            return QStringLiteral("Needs attention");
    }
    return {};
}

}  // namespace tavix::desktop
