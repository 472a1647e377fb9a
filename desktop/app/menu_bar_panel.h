#pragma once
// The panel that opens from the tray icon: the runtime's status and every command of the
// app. It reads the two stores and calls their operations; what opens URLs, shows files
// and the settings window is handed in.

#include "desktop/core/runtime_store.h"
#include "desktop/core/update_store.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace tavix::desktop::ui {

class MiddleElidedLabel;
class StatusSymbolLabel;
class SymbolButton;

struct PanelActions {
    std::function<bool(const QUrl&)> openURL;  // the dashboard, in the browser; false: not opened
    std::function<void(const QString&)> revealFile;  // the log, in the file manager
    std::function<void()> openSettings;
};

class MenuBarPanel : public QWidget {
    Q_OBJECT
  public:
    // Width of the panel, padding included.
    static constexpr int kWidth = 292;

    // The note shown when no browser took a URL the user asked to open.
    static QString openFailedMessage(const QUrl& url);

    MenuBarPanel(RuntimeStore& store, UpdateStore& updateStore, PanelActions actions,
                 QWidget* parent = nullptr);

    // Opens beside the icon whose screen rectangle is `anchor` (or at the pointer when
    // the tray host does not say where its icon is).
    void showNear(const QRect& anchor);
    // Opens as an ordinary small window with the same content, for desktops without a
    // tray host: it stays until the user closes it, and closing it only hides it.
    void showAsWindow();
    bool isWindowMode() const { return m_windowMode; }

    // A note under the actions, in red, until the panel is next hidden.
    void showNotice(const QString& text);

  signals:
    void shown();

  protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void buildHeader(QVBoxLayout* layout);
    void buildRuntimeActions(QVBoxLayout* layout);
    void buildAppActions(QVBoxLayout* layout);
    void refresh();
    void fitHeight();
    void place();
    void runAndClose(const std::function<void()>& action);
    // Opens `url`; closes the panel when that worked, else keeps it open and says so.
    void openAndClose(const QUrl& url, const std::function<bool(const QUrl&)>& open);
    void setWindowMode(bool window);

    RuntimeStore& m_store;
    UpdateStore& m_updateStore;
    PanelActions m_actions;
    QRect m_anchor;  // the icon the panel opened next to, in screen coordinates
    bool m_windowMode = false;

    StatusSymbolLabel* m_symbol = nullptr;
    QLabel* m_version = nullptr;
    QLabel* m_phaseTitle = nullptr;
    QLabel* m_phaseDetail = nullptr;
    MiddleElidedLabel* m_cluster = nullptr;
    SymbolButton* m_start = nullptr;
    SymbolButton* m_stop = nullptr;
    SymbolButton* m_dashboard = nullptr;
    SymbolButton* m_log = nullptr;
    QWidget* m_unavailable = nullptr;
    QWidget* m_foreignRuntime = nullptr;
    QWidget* m_notice = nullptr;
    QLabel* m_noticeText = nullptr;
    SymbolButton* m_update = nullptr;
    SymbolButton* m_settings = nullptr;
    SymbolButton* m_quit = nullptr;
    QList<QLabel*> m_secondaryLabels;
};

}  // namespace tavix::desktop::ui
