#include "desktop/app/symbols.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace tavix::desktop::ui {

QPixmap renderTemplateSvg(const QByteArray& svg, const QColor& color, int size,
                          qreal devicePixelRatio) {
    QByteArray painted = svg;
    painted.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(painted);
    if (!renderer.isValid()) return {};
    const int pixels = qRound(size * devicePixelRatio);
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(color.alphaF());
    renderer.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QPixmap symbolPixmap(const QString& symbol, const QColor& color, int size, qreal devicePixelRatio) {
    QFile file(QStringLiteral(":/tavix-desktop/symbols/%1.svg").arg(symbol));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return renderTemplateSvg(file.readAll(), color, size, devicePixelRatio);
}

QIcon symbolIcon(const QString& symbol, const QColor& color, int size) {
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0}) icon.addPixmap(symbolPixmap(symbol, color, size, ratio));
    QColor dimmed = color;
    dimmed.setAlphaF(color.alphaF() * 0.4);
    for (const qreal ratio : {1.0, 2.0})
        icon.addPixmap(symbolPixmap(symbol, dimmed, size, ratio), QIcon::Disabled);
    return icon;
}

}  // namespace tavix::desktop::ui
