#pragma once
// The app shell: owns the two stores for the app's life, the tray icon, the panel and the
// settings window, and wires them together. No main window and no taskbar entry: the
// panel is a popup and the settings window appears only when asked for.

#include "desktop/app/autostart.h"
#include "desktop/app/menu_bar_panel.h"
#include "desktop/core/bundle.h"
#include "desktop/core/runtime_store.h"
#include "desktop/core/update_store.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace tavix::desktop::ui {

class MenuBarIcon;
class NamespaceSettingsWindow;

struct AppStores {
    std::unique_ptr<RuntimeStore> runtime;
    std::unique_ptr<UpdateStore> updates;
};

// Names the application and keeps it alive when its last window closes: only Quit ends
// a tray app, never closing the settings window.
void configureApplication();

// The stores as the installed app has them: the user's directories and settings, the
// shipped runtime (or TAVIX_DESKTOP_RUNTIME), the release server, the system's browser.
AppStores makeAppStores();

struct ShellOptions {
    // Where TavixMenuBar.svg is looked up; the app's resources directory by default.
    std::optional<QString> resourcesDirectory = bundleResourcesDirectory();
    PanelActions actions;  // empty members get the desktop's own operations
    Autostart autostart = Autostart();
    QString executable;  // what the autostart entry starts; this program by default
};

class TavixDesktopApp : public QObject {
    Q_OBJECT
public:
    explicit TavixDesktopApp(AppStores stores, ShellOptions options = {}, QObject* parent = nullptr);
    ~TavixDesktopApp() override;

    // Shows the tray icon and starts the periodic update check.
    void start();

    void showPanel();
    void togglePanel(const QRect& anchor);
    void openSettings();

    RuntimeStore& runtimeStore() const { return *m_stores.runtime; }
    UpdateStore& updateStore() const { return *m_stores.updates; }
    MenuBarIcon& icon() const { return *m_icon; }
    MenuBarPanel& panel() const { return *m_panel; }
    // Made on first use: most sessions never open it, and an idle tray app should not
    // carry its widgets.
    NamespaceSettingsWindow& settingsWindow();

private:
    AppStores m_stores;
    std::unique_ptr<MenuBarIcon> m_icon;
    std::unique_ptr<MenuBarPanel> m_panel;
    std::unique_ptr<NamespaceSettingsWindow> m_settings;
    Autostart m_autostart;
    QString m_executable;
};

}  // namespace tavix::desktop::ui
