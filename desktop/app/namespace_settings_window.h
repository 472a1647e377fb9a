#pragma once
// The cluster settings window: type a namespace, save it or go back to the default
// network, see why a save failed and whether the runtime needs a restart. All rules
// live in the runtime store; this window edits text and reports results.

#include "desktop/app/autostart.h"
#include "desktop/core/runtime_store.h"

#include <QWidget>

#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tavix::desktop::ui {

class NamespaceSettingsWindow : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 440;

    // What the user reads when the autostart entry could not be written or removed.
    static QString autostartFailedMessage(bool enabling, const QString& entryPath);

    NamespaceSettingsWindow(RuntimeStore& store, Autostart autostart = Autostart(),
                            QString executable = {}, QWidget* parent = nullptr);

    // Brings the window up (or to the front when it is open already).
    void present();

    const std::optional<QString>& validationMessage() const { return m_validationMessage; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void saveNamespace();
    void useDefault();
    void refreshNote();

    RuntimeStore& m_store;
    Autostart m_autostart;
    QString m_executable;
    std::optional<QString> m_validationMessage;

    QLineEdit* m_namespace = nullptr;
    QWidget* m_buttons = nullptr;
    QWidget* m_pinnedNote = nullptr;
    QWidget* m_message = nullptr;
    QLabel* m_messageIcon = nullptr;
    QLabel* m_messageText = nullptr;
    QCheckBox* m_launchAtLogin = nullptr;
    QWidget* m_launchAtLoginNote = nullptr;
    QLabel* m_launchAtLoginIcon = nullptr;
    QLabel* m_launchAtLoginText = nullptr;
};

}  // namespace tavix::desktop::ui
