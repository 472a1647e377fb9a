#include "desktop/app/menu_bar_panel.h"

#include "desktop/app/panel_model.h"
#include "desktop/app/panel_widgets.h"
#include "desktop/app/symbols.h"
#include "desktop/app/theme.h"
#include "desktop/core/app_paths.h"
#include "desktop/core/bundle.h"
#include "desktop/core/release_manifest.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace tavix::desktop::ui {

namespace {
// Gap between the tray icon and the panel's edge.
constexpr int kAnchorGap = 6;

// A caption line with a symbol in front, in one colour.
QWidget* captionNote(QWidget* parent, const QString& name, const QString& symbol,
                     const QString& message, const QColor& color, QLabel** textOut = nullptr) {
    auto* note = new QWidget(parent);
    note->setObjectName(name);
    auto* row = new QHBoxLayout(note);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(note);
    icon->setPixmap(symbolPixmap(symbol, color, 14, parent->devicePixelRatioF()));
    auto* text = new QLabel(message, note);
    text->setObjectName(name + QStringLiteral("Text"));
    text->setFont(captionFont());
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    setTextColor(text, color);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(text, 1);
    if (textOut) *textOut = text;
    return note;
}

QColor colorFor(SymbolColor color, const QPalette& palette) {
    switch (color) {
        case SymbolColor::secondary:
            return secondaryColor(palette);
        case SymbolColor::orange:
            return orangeColor(palette);
        case SymbolColor::green:
            return greenColor(palette);
        case SymbolColor::red:
            return redColor(palette);
    }
    return palette.color(QPalette::WindowText);
}
}  // namespace

MenuBarPanel::MenuBarPanel(RuntimeStore& store, UpdateStore& updateStore, PanelActions actions,
                           QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint),
      m_store(store),
      m_updateStore(updateStore),
      m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("menuBarPanel"));
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setFixedWidth(kWidth);
    setAutoFillBackground(true);
    // A hairline border: the panel floats over whatever is under it.
    setStyleSheet(QStringLiteral("#menuBarPanel { border: 1px solid palette(mid); }"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(14);
    buildHeader(layout);
    layout->addWidget(makeDivider(this));
    buildRuntimeActions(layout);
    layout->addWidget(makeDivider(this));
    buildAppActions(layout);

    // Command-Q where the design came from; Ctrl+Q here, whatever the platform theme's
    // own key scheme says (some have no Quit binding at all).
    auto* quitShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quitShortcut->setContext(Qt::WindowShortcut);
    connect(quitShortcut, &QShortcut::activated, this, [this] { m_store.quit(); });
    auto* closeShortcut = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(closeShortcut, &QShortcut::activated, this, &QWidget::hide);

    connect(&m_store, &RuntimeStore::phaseChanged, this, &MenuBarPanel::refresh);
    connect(&m_store, &RuntimeStore::ownsRunningProcessChanged, this, &MenuBarPanel::refresh);
    connect(&m_store, &RuntimeStore::canStartChanged, this, &MenuBarPanel::refresh);
    connect(&m_store, &RuntimeStore::namespaceStateChanged, this, &MenuBarPanel::refresh);
    connect(&m_updateStore, &UpdateStore::availableUpdateChanged, this, &MenuBarPanel::refresh);
    connect(&m_updateStore, &UpdateStore::isCheckingChanged, this, &MenuBarPanel::refresh);
    refresh();
}

void MenuBarPanel::buildHeader(QVBoxLayout* layout) {
    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    header->setAlignment(Qt::AlignTop);
    m_symbol = new StatusSymbolLabel(this);
    m_symbol->setObjectName(QStringLiteral("statusSymbol"));
    header->addWidget(m_symbol, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    auto* name = new QLabel(QStringLiteral("Tavix"), this);
    name->setFont(headlineFont());
    m_version =
        new QLabel(QStringLiteral("Version ") + AppVersion::current(bundleInfoDictionary()), this);
    m_version->setObjectName(QStringLiteral("versionLabel"));
    m_version->setFont(monospacedCaptionFont());
    m_phaseTitle = new QLabel(this);
    m_phaseTitle->setObjectName(QStringLiteral("phaseTitle"));
    m_phaseTitle->setFont(subheadlineFont());
    m_phaseDetail = new QLabel(this);
    m_phaseDetail->setObjectName(QStringLiteral("phaseDetail"));
    m_phaseDetail->setFont(captionFont());
    m_phaseDetail->setWordWrap(true);
    m_phaseDetail->setTextFormat(Qt::PlainText);
    m_cluster = new MiddleElidedLabel(this);
    m_cluster->setObjectName(QStringLiteral("clusterLine"));
    m_cluster->setFont(monospacedCaptionFont());
    m_secondaryLabels = {m_version, m_phaseDetail, m_cluster};
    for (QWidget* text : {static_cast<QWidget*>(name), static_cast<QWidget*>(m_version),
                          static_cast<QWidget*>(m_phaseTitle), static_cast<QWidget*>(m_phaseDetail),
                          static_cast<QWidget*>(m_cluster)}) {
        texts->addWidget(text);
    }
    header->addLayout(texts, 1);
    layout->addLayout(header);
}

void MenuBarPanel::buildRuntimeActions(QVBoxLayout* layout) {
    auto* actions = new QVBoxLayout();
    actions->setSpacing(8);
    m_start = new SymbolButton(true, this);
    m_start->setObjectName(QStringLiteral("startButton"));
    m_start->setContent(QStringLiteral("Start Tavix"), QStringLiteral("play.fill"));
    connect(m_start, &QPushButton::clicked, this, [this] { m_store.start(); });
    m_stop = new SymbolButton(true, this);
    m_stop->setObjectName(QStringLiteral("stopButton"));
    m_stop->setContent(QStringLiteral("Stop Tavix"), QStringLiteral("stop.fill"));
    connect(m_stop, &QPushButton::clicked, this, [this] { m_store.stop(); });
    m_dashboard = new SymbolButton(false, this);
    m_dashboard->setObjectName(QStringLiteral("dashboardRow"));
    m_dashboard->setContent(QStringLiteral("Open Dashboard"),
                            QStringLiteral("rectangle.on.rectangle"));
    connect(m_dashboard, &QPushButton::clicked, this,
            [this] { openAndClose(AppPaths::dashboardURL(), m_actions.openURL); });
    m_log = new SymbolButton(false, this);
    m_log->setObjectName(QStringLiteral("logRow"));
    m_log->setContent(QStringLiteral("Reveal Runtime Log"),
                      QStringLiteral("doc.text.magnifyingglass"));
    connect(m_log, &QPushButton::clicked, this, [this] {
        runAndClose([this] {
            if (m_actions.revealFile) m_actions.revealFile(m_store.appPaths().logFile());
        });
    });
    for (QWidget* row : {static_cast<QWidget*>(m_start), static_cast<QWidget*>(m_stop),
                         static_cast<QWidget*>(m_dashboard), static_cast<QWidget*>(m_log)}) {
        actions->addWidget(row);
    }
    layout->addLayout(actions);

    // Only without a runtime executable: say so instead of offering Start.
    m_unavailable = new QWidget(this);
    m_unavailable->setObjectName(QStringLiteral("runtimeUnavailable"));
    auto* row = new QHBoxLayout(m_unavailable);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(m_unavailable);
    icon->setPixmap(symbolPixmap(QStringLiteral("shippingbox.and.arrow.backward"),
                                 orangeColor(palette()), 14, devicePixelRatioF()));
    auto* text = new QLabel(QStringLiteral("Bundled runtime unavailable"), m_unavailable);
    text->setObjectName(QStringLiteral("runtimeUnavailableText"));
    text->setFont(captionFont());
    setTextColor(text, orangeColor(palette()));
    row->addWidget(icon);
    row->addWidget(text, 1);
    layout->addWidget(m_unavailable);

    // A runtime that answers the dashboard but is not this app's child: nothing here can
    // start or stop it, and starting another would only die on the busy port.
    m_foreignRuntime =
        captionNote(this, QStringLiteral("foreignRuntime"), QStringLiteral("info.circle"),
                    QStringLiteral("Another Tavix runtime is running on this computer"),
                    secondaryColor(palette()));
    layout->addWidget(m_foreignRuntime);

    // Why the last thing the user asked for did not visibly happen.
    m_notice = captionNote(this, QStringLiteral("actionNotice"),
                           QStringLiteral("exclamationmark.triangle.fill"), QString(),
                           redColor(palette()), &m_noticeText);
    m_notice->hide();
    layout->addWidget(m_notice);
}

void MenuBarPanel::buildAppActions(QVBoxLayout* layout) {
    auto* actions = new QVBoxLayout();
    actions->setSpacing(8);
    m_update = new SymbolButton(false, this);
    m_update->setObjectName(QStringLiteral("updateRow"));
    connect(m_update, &QPushButton::clicked, this, [this] {
        if (const auto& update = m_updateStore.availableUpdate()) {
            openAndClose(update->diskImageURL,
                         [this](const QUrl& url) { return m_updateStore.openURL(url); });
        } else {
            m_updateStore.checkNow();
        }
    });
    m_settings = new SymbolButton(false, this);
    m_settings->setObjectName(QStringLiteral("settingsRow"));
    m_settings->setContent(QStringLiteral("Cluster Settings\u2026"), QStringLiteral("network"));
    connect(m_settings, &QPushButton::clicked, this, [this] {
        runAndClose([this] {
            if (m_actions.openSettings) m_actions.openSettings();
        });
    });
    m_quit = new SymbolButton(false, this);
    m_quit->setObjectName(QStringLiteral("quitRow"));
    m_quit->setContent(QStringLiteral("Quit Tavix"), QStringLiteral("power"));
    m_quit->setToolTip(QKeySequence(Qt::CTRL | Qt::Key_Q).toString(QKeySequence::NativeText));
    connect(m_quit, &QPushButton::clicked, this, [this] { m_store.quit(); });
    for (QWidget* row : {static_cast<QWidget*>(m_update), static_cast<QWidget*>(m_settings),
                         static_cast<QWidget*>(m_quit)}) {
        actions->addWidget(row);
    }
    layout->addLayout(actions);
}

void MenuBarPanel::refresh() {
    const RuntimePhase& phase = m_store.phase();
    const StatusSymbol symbol = statusSymbol(phase);
    m_symbol->setSymbol(symbol.symbol, colorFor(symbol.color, palette()), symbol.pulsing);
    m_symbol->setAccessibleName(phase.title());  // a picture only: screen readers get the title
    m_phaseTitle->setText(phase.title());
    m_phaseDetail->setText(phaseDetail(phase));
    const auto shownNamespace = displayedNamespace(m_store.namespaceState());
    m_cluster->setFullText(clusterLine(m_store.namespaceState()),
                           shownNamespace.value_or(QStringLiteral("Default")));
    for (QLabel* label : m_secondaryLabels) setTextColor(label, secondaryColor(palette()));

    const PrimaryAction primary = primaryAction(m_store);
    m_start->setVisible(primary == PrimaryAction::start);
    m_stop->setVisible(primary == PrimaryAction::stop);
    m_dashboard->setEnabled(dashboardEnabled(phase));
    m_unavailable->setVisible(!m_store.runtimeAvailable());
    m_foreignRuntime->setVisible(m_store.foreignRuntimeRunning());

    const UpdateRow row = updateRow(m_updateStore.availableUpdate(), m_updateStore.isChecking());
    m_update->setContent(row.title, row.symbol);
    m_update->setEnabled(row.enabled);
    if (isVisible()) fitHeight();
}

void MenuBarPanel::fitHeight() {
    // The width is fixed; the height follows the rows shown and the lines of detail.
    // Showing or hiding a row invalidates only the outer layout: the inner ones keep
    // their cached hints until the layout is activated, and adjustSize() reads the hint
    // before it activates, so it would keep the height of the rows shown before.
    layout()->activate();
    adjustSize();
    // Opened above the icon, the panel keeps its bottom edge by the icon as it changes.
    if (isVisible() && m_anchor.isValid()) place();
}

void MenuBarPanel::runAndClose(const std::function<void()>& action) {
    if (!m_windowMode) hide();  // a popup gives way; a window stays where the user put it
    action();
}

QString MenuBarPanel::openFailedMessage(const QUrl& url) {
    return QStringLiteral(
               "No web browser could be opened for %1. Open that address in a browser yourself.")
        .arg(url.toString());
}

void MenuBarPanel::openAndClose(const QUrl& url, const std::function<bool(const QUrl&)>& open) {
    if (open && open(url)) {
        m_notice->hide();
        if (!m_windowMode) hide();
        if (isVisible()) fitHeight();
        return;
    }
    showNotice(openFailedMessage(url));
}

void MenuBarPanel::showNotice(const QString& text) {
    m_noticeText->setText(text);
    m_notice->show();
    if (isVisible()) fitHeight();
}

void MenuBarPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_notice->hide();  // the next opening starts clean
}

void MenuBarPanel::setWindowMode(bool window) {
    if (window == m_windowMode) return;
    m_windowMode = window;
    // Changing the flags hides the widget; the callers show it again.
    setWindowFlags(window ? Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                Qt::WindowMinimizeButtonHint
                          : Qt::Popup | Qt::FramelessWindowHint);
    setWindowTitle(QStringLiteral("Tavix"));
}

void MenuBarPanel::showAsWindow() {
    setWindowMode(true);
    m_anchor = QRect();
    fitHeight();
    if (!isVisible()) {
        // Centred on the primary screen the first time; where the user left it after.
        if (QScreen* screen = QGuiApplication::primaryScreen(); screen && pos() == QPoint(0, 0)) {
            move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
        }
        show();
    }
    raise();
    activateWindow();
}

void MenuBarPanel::showNear(const QRect& anchor) {
    setWindowMode(false);
    m_anchor = anchor.isValid() ? anchor : QRect(QCursor::pos(), QSize(1, 1));
    fitHeight();
    place();
    show();
    raise();
    activateWindow();
}

void MenuBarPanel::place() {
    QScreen* screen = QGuiApplication::screenAt(m_anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    const QSize size = this->size();
    // Below an icon in the top half of the screen, above one in the bottom half; centred
    // on it, kept on the screen.
    int y = m_anchor.center().y() < available.center().y()
                ? m_anchor.bottom() + kAnchorGap
                : m_anchor.top() - kAnchorGap - size.height();
    int x = m_anchor.center().x() - size.width() / 2;
    x = std::clamp(x, available.left(),
                   std::max(available.left(), available.right() - size.width()));
    y = std::clamp(y, available.top(),
                   std::max(available.top(), available.bottom() - size.height()));
    move(x, y);
}

void MenuBarPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
    m_store.startMonitoring();  // does nothing after its first call
    emit shown();
}

void MenuBarPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) refresh();
}

bool MenuBarPanel::event(QEvent* event) {
    // A popup closes on a click elsewhere; this also closes it when another window takes
    // the focus without a click (a keyboard switch, a new window).
    if (event->type() == QEvent::WindowDeactivate && isVisible() && !m_windowMode) hide();
    return QWidget::event(event);
}

}  // namespace tavix::desktop::ui
