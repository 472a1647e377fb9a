#pragma once
// The tray icon: the app's image (TavixMenuBar.svg from the resources, drawn in the
// desktop's foreground colour), the paw-print symbol when that is missing, and a label
// for screen readers and tooltips that follows the stores. The image never changes with
// the phase; only the label does.

#include "desktop/core/runtime_store.h"
#include "desktop/core/update_store.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QRect>
#include <QSystemTrayIcon>

#include <optional>

namespace tavix::desktop::ui {

// The menu-bar image's SVG text from `resourcesDirectory`, if it is there and draws.
std::optional<QByteArray> loadApplicationIcon(const std::optional<QString>& resourcesDirectory);

class MenuBarIcon : public QObject {
    Q_OBJECT
  public:
    static constexpr int kIconSize = 22;

    MenuBarIcon(RuntimeStore& store, UpdateStore& updateStore,
                std::optional<QByteArray> applicationIcon, QObject* parent = nullptr);

    void show();
    QString accessibilityLabel() const { return m_label; }
    bool usesFallbackSymbol() const { return !m_applicationIcon.has_value(); }
    QIcon icon() const { return m_tray.icon(); }
    QRect geometry() const { return m_tray.geometry(); }
    bool isVisible() const { return m_tray.isVisible(); }
    // The menu the tray shows on a right-click (or on any click, where the tray host
    // shows menus instead of delivering clicks): the panel's main commands.
    QMenu& contextMenu() { return m_menu; }

  signals:
    void clicked(const QRect& anchor);
    void panelRequested();
    void dashboardRequested();
    void labelChanged(const QString& label);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refreshLabel();
    void refreshIcon();
    void refreshMenu();

    RuntimeStore& m_store;
    UpdateStore& m_updateStore;
    std::optional<QByteArray> m_applicationIcon;
    QSystemTrayIcon m_tray;
    QMenu m_menu;
    QAction* m_showPanel = nullptr;
    QAction* m_startStop = nullptr;
    QAction* m_dashboard = nullptr;
    QAction* m_quit = nullptr;
    QString m_label;
};

}  // namespace tavix::desktop::ui
