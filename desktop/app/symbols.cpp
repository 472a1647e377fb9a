#include "desktop/app/symbols.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace tavix::desktop::ui {

QString themeIconName(const QString& symbol) {
    static const QHash<QString, QString> names{
        {QStringLiteral("play.fill"), QStringLiteral("media-playback-start")},
        {QStringLiteral("stop.fill"), QStringLiteral("media-playback-stop")},
        {QStringLiteral("rectangle.on.rectangle"), QStringLiteral("internet-web-browser")},
        {QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("document-open")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("view-refresh")},
        {QStringLiteral("arrow.down.circle"), QStringLiteral("go-down")},
        {QStringLiteral("network"), QStringLiteral("network-workgroup")},
        {QStringLiteral("power"), QStringLiteral("application-exit")},
        {QStringLiteral("shippingbox.and.arrow.backward"), QStringLiteral("package-x-generic")},
    };
    return names.value(symbol);
}

QPixmap renderTemplateSvg(const QByteArray& svg, const QColor& color, int size, qreal devicePixelRatio) {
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
    const QString name = themeIconName(symbol);
    if (!name.isEmpty() && QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0}) icon.addPixmap(symbolPixmap(symbol, color, size, ratio));
    QColor dimmed = color;
    dimmed.setAlphaF(color.alphaF() * 0.4);
    for (const qreal ratio : {1.0, 2.0}) icon.addPixmap(symbolPixmap(symbol, dimmed, size, ratio), QIcon::Disabled);
    return icon;
}

}  // namespace tavix::desktop::ui
