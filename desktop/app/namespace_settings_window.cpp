#include "desktop/app/namespace_settings_window.h"

#include "desktop/app/symbols.h"
#include "desktop/app/theme.h"
#include "desktop/core/bundle.h"
#include "desktop/core/release_manifest.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavix::desktop::ui {

namespace {

// A caption line with a symbol in front, as the notes under the field are drawn.
QWidget* noteRow(QWidget* parent, QLabel** icon, QLabel** text) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    *icon = new QLabel(row);
    *text = new QLabel(row);
    (*text)->setFont(captionFont());
    (*text)->setWordWrap(true);
    (*text)->setTextFormat(Qt::PlainText);
    layout->addWidget(*icon, 0, Qt::AlignTop);
    layout->addWidget(*text, 1);
    return row;
}

void paintNote(QLabel* icon, QLabel* text, const QString& symbol, const QString& message,
               const QColor& color) {
    icon->setPixmap(symbolPixmap(symbol, color, 13, icon->devicePixelRatioF()));
    text->setText(message);
    setTextColor(text, color);
}

}  // namespace

NamespaceSettingsWindow::NamespaceSettingsWindow(RuntimeStore& store, Autostart autostart,
                                                 QString executable, QWidget* parent)
    : QWidget(parent, Qt::Window),
      m_store(store),
      m_autostart(std::move(autostart)),
      m_executable(std::move(executable)) {
    setObjectName(QStringLiteral("namespaceSettingsWindow"));
    setWindowTitle(QStringLiteral("Cluster Settings"));
    setFixedWidth(kWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    auto* cluster = new QGroupBox(QStringLiteral("Cluster"), this);
    auto* clusterLayout = new QVBoxLayout(cluster);
    clusterLayout->setSpacing(8);
    auto* field = new QFormLayout();
    m_namespace = new QLineEdit(cluster);
    m_namespace->setObjectName(QStringLiteral("namespaceField"));
    m_namespace->setClearButtonEnabled(true);
    m_namespace->setEnabled(!m_store.launchConfiguration().isPinned());
    connect(m_namespace, &QLineEdit::returnPressed, this, &NamespaceSettingsWindow::saveNamespace);
    field->addRow(QStringLiteral("Namespace"), m_namespace);
    clusterLayout->addLayout(field);

    auto* help = new QLabel(
        QStringLiteral("Use the same namespace on every node in a custom cluster. Leave it blank "
                       "for automatic discovery on Tavix's default network."),
        cluster);
    help->setObjectName(QStringLiteral("namespaceHelp"));
    help->setFont(captionFont());
    help->setWordWrap(true);
    setTextColor(help, secondaryColor(palette()));
    clusterLayout->addWidget(help);

    if (m_store.launchConfiguration().isPinned()) {
        QLabel* icon = nullptr;
        QLabel* text = nullptr;
        m_pinnedNote = noteRow(cluster, &icon, &text);
        m_pinnedNote->setObjectName(QStringLiteral("pinnedNote"));
        paintNote(icon, text, QStringLiteral("lock.fill"),
                  QStringLiteral("This internal build is pinned to its approved cluster."),
                  secondaryColor(palette()));
        clusterLayout->addWidget(m_pinnedNote);
    } else {
        m_buttons = new QWidget(cluster);
        m_buttons->setObjectName(QStringLiteral("namespaceButtons"));
        auto* buttons = new QHBoxLayout(m_buttons);
        buttons->setContentsMargins(0, 0, 0, 0);
        auto* useDefault = new QPushButton(QStringLiteral("Use Default"), m_buttons);
        useDefault->setObjectName(QStringLiteral("useDefaultButton"));
        useDefault->setAutoDefault(false);
        connect(useDefault, &QPushButton::clicked, this, &NamespaceSettingsWindow::useDefault);
        auto* save = new QPushButton(QStringLiteral("Save"), m_buttons);
        save->setObjectName(QStringLiteral("saveButton"));
        save->setDefault(true);
        save->setStyleSheet(
            QStringLiteral("QPushButton { background: palette(highlight); color: "
                           "palette(highlighted-text); border: none;"
                           " border-radius: 6px; padding: 5px 18px; font-weight: 600; }"));
        connect(save, &QPushButton::clicked, this, &NamespaceSettingsWindow::saveNamespace);
        buttons->addWidget(useDefault);
        buttons->addStretch(1);
        buttons->addWidget(save);
        clusterLayout->addWidget(m_buttons);
    }

    m_message = noteRow(cluster, &m_messageIcon, &m_messageText);
    m_message->setObjectName(QStringLiteral("namespaceNote"));
    m_messageText->setObjectName(QStringLiteral("namespaceNoteText"));
    clusterLayout->addWidget(m_message);
    layout->addWidget(cluster);

    auto* startup = new QGroupBox(QStringLiteral("Startup"), this);
    auto* startupLayout = new QVBoxLayout(startup);
    m_launchAtLogin = new QCheckBox(QStringLiteral("Open Tavix when you log in"), startup);
    m_launchAtLogin->setObjectName(QStringLiteral("launchAtLogin"));
    m_launchAtLoginNote = noteRow(startup, &m_launchAtLoginIcon, &m_launchAtLoginText);
    m_launchAtLoginNote->setObjectName(QStringLiteral("launchAtLoginNote"));
    m_launchAtLoginText->setObjectName(QStringLiteral("launchAtLoginNoteText"));
    m_launchAtLoginNote->hide();
    connect(m_launchAtLogin, &QCheckBox::toggled, this, [this](bool on) {
        if (m_autostart.setEnabled(on, m_executable)) {
            m_launchAtLoginNote->hide();
        } else {
            // The box goes back to what is really on disk, and the user learns why.
            const QSignalBlocker block(m_launchAtLogin);
            m_launchAtLogin->setChecked(m_autostart.isEnabled());
            paintNote(m_launchAtLoginIcon, m_launchAtLoginText,
                      QStringLiteral("exclamationmark.triangle.fill"),
                      autostartFailedMessage(on, m_autostart.entryPath()), redColor(palette()));
            m_launchAtLoginNote->show();
        }
        adjustSize();
    });
    startupLayout->addWidget(m_launchAtLogin);
    startupLayout->addWidget(m_launchAtLoginNote);
    layout->addWidget(startup);

    auto* about = new QGroupBox(QStringLiteral("About"), this);
    auto* aboutLayout = new QFormLayout(about);
    auto* version = new QLabel(AppVersion::current(bundleInfoDictionary()), about);
    version->setObjectName(QStringLiteral("aboutVersion"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    aboutLayout->addRow(QStringLiteral("Tavix version"), version);
    layout->addWidget(about);
    layout->addStretch(1);

    connect(&m_store, &RuntimeStore::namespaceRestartRequiredChanged, this,
            &NamespaceSettingsWindow::refreshNote);
    refreshNote();
}

QString NamespaceSettingsWindow::autostartFailedMessage(bool enabling, const QString& entryPath) {
    return enabling
               ? QStringLiteral("Tavix could not write %1, so it will not open when you log in.")
                     .arg(entryPath)
               : QStringLiteral("Tavix could not remove %1, so it will still open when you log in.")
                     .arg(entryPath);
}

void NamespaceSettingsWindow::present() {
    if (!isVisible()) show();
    raise();
    activateWindow();
}

void NamespaceSettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_namespace->setText(m_store.launchConfiguration().effectiveNamespace().value_or(QString()));
    const QSignalBlocker block(m_launchAtLogin);
    m_launchAtLogin->setChecked(m_autostart.isEnabled());
    m_launchAtLoginNote->hide();
}

void NamespaceSettingsWindow::useDefault() {
    m_namespace->clear();
    saveNamespace();
}

void NamespaceSettingsWindow::saveNamespace() {
    const auto saved = m_store.setClusterNamespace(m_namespace->text());
    if (!saved) {
        m_validationMessage = description(saved.error());  // the typed text stays for fixing
    } else {
        m_namespace->setText(
            m_store.launchConfiguration().effectiveNamespace().value_or(QString()));
        m_validationMessage.reset();
    }
    refreshNote();
}

void NamespaceSettingsWindow::refreshNote() {
    if (m_validationMessage) {
        paintNote(m_messageIcon, m_messageText, QStringLiteral("exclamationmark.triangle.fill"),
                  *m_validationMessage, redColor(palette()));
        m_message->show();
    } else if (m_store.namespaceRestartRequired()) {
        paintNote(m_messageIcon, m_messageText, QStringLiteral("arrow.clockwise"),
                  QStringLiteral("Restart Tavix to apply the new namespace."),
                  orangeColor(palette()));
        m_message->show();
    } else {
        m_messageText->clear();
        m_message->hide();
    }
    adjustSize();
}

}  // namespace tavix::desktop::ui
