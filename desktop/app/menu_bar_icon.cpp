#include "desktop/app/menu_bar_icon.h"

#include "desktop/app/panel_model.h"
#include "desktop/app/symbols.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

namespace tavix::desktop::ui {

std::optional<QByteArray> loadApplicationIcon(const std::optional<QString>& resourcesDirectory) {
    if (!resourcesDirectory) return std::nullopt;
    QFile file(*resourcesDirectory + QStringLiteral("/TavixMenuBar.svg"));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray svg = file.readAll();
    if (!QSvgRenderer(svg).isValid()) return std::nullopt;
    return svg;
}

MenuBarIcon::MenuBarIcon(RuntimeStore& store, UpdateStore& updateStore,
                         std::optional<QByteArray> applicationIcon, QObject* parent)
    : QObject(parent),
      m_store(store),
      m_updateStore(updateStore),
      m_applicationIcon(std::move(applicationIcon)) {
    connect(&m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    emit clicked(geometry());
            });
    m_showPanel =
        m_menu.addAction(QStringLiteral("Show Tavix"), this, &MenuBarIcon::panelRequested);
    m_showPanel->setObjectName(QStringLiteral("menuShowPanel"));
    m_menu.addSeparator();
    m_startStop = m_menu.addAction(QString(), this, [this] {
        if (primaryAction(m_store) == PrimaryAction::stop) {
            m_store.stop();
        } else {
            m_store.start();
        }
    });
    m_startStop->setObjectName(QStringLiteral("menuStartStop"));
    m_dashboard =
        m_menu.addAction(QStringLiteral("Open Dashboard"), this, &MenuBarIcon::dashboardRequested);
    m_dashboard->setObjectName(QStringLiteral("menuDashboard"));
    m_menu.addSeparator();
    m_quit = m_menu.addAction(QStringLiteral("Quit Tavix"), this, [this] { m_store.quit(); });
    m_quit->setObjectName(QStringLiteral("menuQuit"));
    m_tray.setContextMenu(&m_menu);
    connect(&m_store, &RuntimeStore::phaseChanged, this, &MenuBarIcon::refreshMenu);
    connect(&m_store, &RuntimeStore::ownsRunningProcessChanged, this, &MenuBarIcon::refreshMenu);
    connect(&m_store, &RuntimeStore::canStartChanged, this, &MenuBarIcon::refreshMenu);
    connect(&m_store, &RuntimeStore::phaseChanged, this, &MenuBarIcon::refreshLabel);
    connect(&m_updateStore, &UpdateStore::availableUpdateChanged, this, &MenuBarIcon::refreshLabel);
    qApp->installEventFilter(this);  // follows the desktop's palette (light or dark panel)
    refreshIcon();
    refreshLabel();
    refreshMenu();
}

void MenuBarIcon::refreshMenu() {
    // The same rule as the panel's primary button: Stop while a runtime of ours runs,
    // Start when one may be started, and neither otherwise (shown as a disabled Start).
    const PrimaryAction primary = primaryAction(m_store);
    m_startStop->setText(primary == PrimaryAction::stop ? QStringLiteral("Stop Tavix")
                                                        : QStringLiteral("Start Tavix"));
    m_startStop->setEnabled(primary != PrimaryAction::none);
    m_dashboard->setEnabled(dashboardEnabled(m_store.phase()));
}

void MenuBarIcon::show() {
    m_tray.show();
}

bool MenuBarIcon::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) refreshIcon();
    return QObject::eventFilter(watched, event);
}

void MenuBarIcon::refreshLabel() {
    const QString label =
        menuBarAccessibilityLabel(m_store.phase(), m_updateStore.availableUpdate());
    if (label == m_label) return;
    m_label = label;
    // The tray protocols carry no separate accessible name: the tooltip is what screen
    // readers and a hovering pointer both get.
    m_tray.setToolTip(label);
    emit labelChanged(label);
}

namespace {

// A template image: one colour, the desktop's foreground. Tray panels are often darker
// or lighter than the windows that colour is made for, so a thin halo of the background
// colour keeps the shape readable on either.
QPixmap trayPixmap(const QByteArray& svg, const QPalette& palette, int size, qreal ratio) {
    const QColor foreground = palette.color(QPalette::WindowText);
    QColor halo = palette.color(QPalette::Window);
    halo.setAlphaF(0.55);
    const int inner = size - 2;
    const QPixmap shape = renderTemplateSvg(svg, foreground, inner, ratio);
    const QPixmap outline = renderTemplateSvg(svg, halo, inner, ratio);
    QPixmap pixmap(qRound(size * ratio), qRound(size * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    for (const QPoint offset : {QPoint(0, 1), QPoint(2, 1), QPoint(1, 0), QPoint(1, 2)})
        painter.drawPixmap(offset, outline);
    painter.drawPixmap(QPoint(1, 1), shape);
    return pixmap;
}

QByteArray symbolSvg(const QString& symbol) {
    QFile file(QStringLiteral(":/tavix-desktop/symbols/%1.svg").arg(symbol));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

void MenuBarIcon::refreshIcon() {
    const QByteArray svg =
        m_applicationIcon ? *m_applicationIcon : symbolSvg(QStringLiteral("pawprint.fill"));
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0})
        icon.addPixmap(trayPixmap(svg, QApplication::palette(), kIconSize, ratio));
    m_tray.setIcon(icon);
}

}  // namespace tavix::desktop::ui
