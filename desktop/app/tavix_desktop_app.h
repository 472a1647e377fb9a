#pragma once
// The app shell: owns the two stores for the app's life, the tray icon, the panel and the
// settings window, and wires them together. No main window and no taskbar entry: the
// panel is a popup and the settings window appears only when asked for.

#include "desktop/app/autostart.h"
#include "desktop/app/menu_bar_panel.h"
#include "desktop/core/bundle.h"
#include "desktop/core/runtime_store.h"
#include "desktop/core/update_store.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>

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

// How often the shell looks whether the tray host is still there: Qt says nothing when
// it goes away, and then the panel must come up as a window or the app is unreachable.
inline constexpr std::chrono::milliseconds kTrayCheckInterval{std::chrono::seconds(5)};

struct ShellOptions {
    // Where TavixMenuBar.svg is looked up; the app's resources directory by default.
    std::optional<QString> resourcesDirectory = bundleResourcesDirectory();
    PanelActions actions;  // empty members get the desktop's own operations
    Autostart autostart = Autostart();
    QString executable;  // what the autostart entry starts; this program by default
    // Whether a tray host shows our icon; QSystemTrayIcon::isSystemTrayAvailable() by default.
    std::function<bool()> trayAvailable;
    std::chrono::milliseconds trayCheckInterval = kTrayCheckInterval;
};

class TavixDesktopApp : public QObject {
    Q_OBJECT
  public:
    explicit TavixDesktopApp(AppStores stores, ShellOptions options = {},
                             QObject* parent = nullptr);
    ~TavixDesktopApp() override;

    // Shows the tray icon and starts the periodic update check. Without a tray host the
    // panel opens as an ordinary window instead, so the app is never invisible.
    void start();

    // The panel by the icon, or as a window when there is no tray host.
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
    void checkTray();
    void openDashboardFromMenu();
    // Every URL the app opens goes through here. The dashboard gets the node's one-time
    // sign-in link when there is a token to ask with (see DashboardLink): that takes a
    // request, so the answer is true at once and a failure is said in the panel later.
    bool openURL(const QUrl& url);
    static QCoro::Task<> openDashboardTask(QPointer<TavixDesktopApp> app);
    void reportNotOpened(const QUrl& url);

    AppStores m_stores;
    std::function<bool()> m_trayAvailable;
    bool m_trayWasAvailable = false;
    QTimer m_trayCheck;
    std::function<bool(const QUrl&)> m_openURL;
    std::unique_ptr<MenuBarIcon> m_icon;
    std::unique_ptr<MenuBarPanel> m_panel;
    std::unique_ptr<NamespaceSettingsWindow> m_settings;
    Autostart m_autostart;
    QString m_executable;
};

}  // namespace tavix::desktop::ui
