#pragma once
// The panel's symbols: each named as the design names it ("play.fill") and drawn from the
// SVG we ship, painted in the colour asked for, so they follow the palette, light or
// dark. Icon themes are not asked: their symbolic icons come unpainted (Adwaita's are a
// fixed grey) and would mix two styles in one panel.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tavix::desktop::ui {

// Our own drawing of `symbol` in `color`, `size` device-independent pixels square;
// a null pixmap for an unknown symbol.
QPixmap symbolPixmap(const QString& symbol, const QColor& color, int size,
                     qreal devicePixelRatio = 1.0);

// The icon for a button or row in `color`, dimmed when the row is disabled.
QIcon symbolIcon(const QString& symbol, const QColor& color, int size = 16);

// Renders an SVG document whose drawing uses "currentColor" in `color`.
QPixmap renderTemplateSvg(const QByteArray& svg, const QColor& color, int size,
                          qreal devicePixelRatio = 1.0);

}  // namespace tavix::desktop::ui
