#pragma once
// The panel's symbols: each named as the design names it ("play.fill"), drawn from the
// desktop's icon theme when it has a matching freedesktop icon, else from the SVG we
// ship, painted in the colour asked for (so they follow the palette, light or dark).

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tavix::desktop::ui {

// The freedesktop icon name tried first for `symbol`; empty when we always draw our own
// (status symbols, whose colour carries meaning).
QString themeIconName(const QString& symbol);

// Our own drawing of `symbol` in `color`, `size` device-independent pixels square;
// a null pixmap for an unknown symbol.
QPixmap symbolPixmap(const QString& symbol, const QColor& color, int size, qreal devicePixelRatio = 1.0);

// The icon for a button or row: the theme's when it has one, else ours in `color`.
QIcon symbolIcon(const QString& symbol, const QColor& color, int size = 16);

// Renders an SVG document whose drawing uses "currentColor" in `color`.
QPixmap renderTemplateSvg(const QByteArray& svg, const QColor& color, int size, qreal devicePixelRatio = 1.0);

}  // namespace tavix::desktop::ui
