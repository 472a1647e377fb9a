#include "desktop/app/tavix_desktop_app.h"

#include "desktop/app/menu_bar_icon.h"
#include "desktop/app/namespace_settings_window.h"
#include "desktop/app/workspace.h"
#include "desktop/core/bundle.h"
#include "desktop/core/dashboard_link.h"
#include "desktop/core/release_manifest.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QSystemTrayIcon>

namespace tavix::desktop::ui {

void configureApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("tavix-desktop"));
    QCoreApplication::setOrganizationName(QStringLiteral("Tavix"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Tavix"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tavix-desktop"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

AppStores makeAppStores() {
    AppStores stores;
    stores.runtime = std::make_unique<RuntimeStore>(
        AppPaths(), resolveRuntimeExecutable(), RuntimeHealthClient(),
        std::make_unique<RuntimeProcessController>(), nullptr);
    const auto info = bundleInfoDictionary();
    stores.updates = std::make_unique<UpdateStore>(UpdateClient(), AppVersion::current(info),
                                                   AppVersion::bundleVersion(info).value_or(0),
                                                   openWithDefaultHandler);
    return stores;
}

TavixDesktopApp::TavixDesktopApp(AppStores stores, ShellOptions options, QObject* parent)
    : QObject(parent), m_stores(std::move(stores)) {
    PanelActions actions = options.actions;
    if (!actions.openURL) actions.openURL = openWithDefaultHandler;
    m_openURL = actions.openURL;
    actions.openURL = [this](const QUrl& url) { return openURL(url); };
    m_trayAvailable = options.trayAvailable ? options.trayAvailable : [] {
        return QSystemTrayIcon::isSystemTrayAvailable();
    };
    if (!actions.revealFile)
        actions.revealFile = [](const QString& file) { revealInFileManager(file); };
    actions.openSettings = [this] { openSettings(); };
    const QString executable =
        options.executable.isEmpty() ? QCoreApplication::applicationFilePath() : options.executable;

    m_icon = std::make_unique<MenuBarIcon>(runtimeStore(), updateStore(),
                                           loadApplicationIcon(options.resourcesDirectory));
    m_panel = std::make_unique<MenuBarPanel>(runtimeStore(), updateStore(), std::move(actions));
    m_autostart = options.autostart;
    m_executable = executable;
    connect(m_icon.get(), &MenuBarIcon::clicked, this, &TavixDesktopApp::togglePanel);
    connect(m_icon.get(), &MenuBarIcon::panelRequested, this, &TavixDesktopApp::showPanel);
    connect(m_icon.get(), &MenuBarIcon::dashboardRequested, this,
            &TavixDesktopApp::openDashboardFromMenu);
    m_trayCheck.setInterval(options.trayCheckInterval);
    connect(&m_trayCheck, &QTimer::timeout, this, &TavixDesktopApp::checkTray);
}

TavixDesktopApp::~TavixDesktopApp() = default;

void TavixDesktopApp::start() {
    m_icon->show();
    updateStore().startMonitoring();  // the first check runs now, then every six hours
    m_trayWasAvailable = m_trayAvailable();
    if (!m_trayWasAvailable) m_panel->showAsWindow();
    m_trayCheck.start();
}

void TavixDesktopApp::checkTray() {
    const bool available = m_trayAvailable();
    // The host went away: the icon is gone with it, so the panel takes its place.
    if (m_trayWasAvailable && !available) m_panel->showAsWindow();
    m_trayWasAvailable = available;
}

void TavixDesktopApp::showPanel() {
    if (m_panel->isVisible()) {
        m_panel->raise();
        m_panel->activateWindow();
        return;
    }
    if (!m_trayAvailable()) {
        m_panel->showAsWindow();
        return;
    }
    m_panel->showNear(m_icon->geometry());
}

void TavixDesktopApp::openDashboardFromMenu() {
    const QUrl url = AppPaths::dashboardURL();
    if (!openURL(url)) reportNotOpened(url);
}

void TavixDesktopApp::reportNotOpened(const QUrl& url) {
    showPanel();  // the menu (or the panel) has closed: the panel says why nothing opened
    m_panel->showNotice(MenuBarPanel::openFailedMessage(url));
}

bool TavixDesktopApp::openURL(const QUrl& url) {
    if (url != AppPaths::dashboardURL() ||
        !DashboardLink::hasToken(DashboardLink::defaultTokenFile()))
        return m_openURL && m_openURL(url);
    openDashboardTask(QPointer<TavixDesktopApp>(this));
    return true;
}

QCoro::Task<> TavixDesktopApp::openDashboardTask(QPointer<TavixDesktopApp> app) {
    const QUrl page = AppPaths::dashboardURL();
    const QUrl link = co_await DashboardLink::linkFor(page, DashboardLink::defaultTokenFile(),
                                                      sharedNetworkSession());
    if (!app) co_return;
    if (app->m_openURL && app->m_openURL(link)) co_return;
    // Named by the page's own address: the sign-in code is not for showing.
    app->reportNotOpened(page);
}

void TavixDesktopApp::togglePanel(const QRect& anchor) {
    if (m_panel->isVisible()) {
        m_panel->hide();
        return;
    }
    m_panel->showNear(anchor);
}

NamespaceSettingsWindow& TavixDesktopApp::settingsWindow() {
    if (!m_settings)
        m_settings =
            std::make_unique<NamespaceSettingsWindow>(runtimeStore(), m_autostart, m_executable);
    return *m_settings;
}

void TavixDesktopApp::openSettings() {
    settingsWindow().present();
}

}  // namespace tavix::desktop::ui
