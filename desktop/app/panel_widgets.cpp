#include "desktop/app/panel_widgets.h"

#include "desktop/app/symbols.h"
#include "desktop/app/theme.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QVariantAnimation>

namespace tavix::desktop::ui {

namespace {
// Size of the status symbol, in device-independent pixels.
constexpr int kStatusSymbolSize = 26;
constexpr int kRowSymbolSize = 16;
}  // namespace

StatusSymbolLabel::StatusSymbolLabel(QWidget* parent)
    : QLabel(parent),
      m_opacity(new QGraphicsOpacityEffect(this)),
      m_pulse(new QVariantAnimation(this)) {
    setFixedSize(kStatusSymbolSize + 2, kStatusSymbolSize + 2);
    setAlignment(Qt::AlignCenter);
    m_opacity->setOpacity(1.0);
    setGraphicsEffect(m_opacity);
    // Down and back up in 1.2 s, like a breathing light: visible, never distracting.
    m_pulse->setStartValue(1.0);
    m_pulse->setKeyValueAt(0.5, 0.35);
    m_pulse->setEndValue(1.0);
    m_pulse->setDuration(1200);
    m_pulse->setEasingCurve(QEasingCurve::InOutSine);
    m_pulse->setLoopCount(-1);
    connect(m_pulse, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { m_opacity->setOpacity(value.toReal()); });
}

void StatusSymbolLabel::setSymbol(const QString& symbol, const QColor& color, bool pulsing) {
    m_symbol = symbol;
    m_pulsing = pulsing;
    setPixmap(symbolPixmap(symbol, color, kStatusSymbolSize, devicePixelRatioF()));
    updateAnimation();
}

bool StatusSymbolLabel::isAnimating() const {
    return m_pulse->state() == QAbstractAnimation::Running;
}

void StatusSymbolLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    updateAnimation();
}

void StatusSymbolLabel::hideEvent(QHideEvent* event) {
    QLabel::hideEvent(event);
    updateAnimation();
}

void StatusSymbolLabel::updateAnimation() {
    // No timer runs while the panel is closed: an idle tray app stays idle.
    if (m_pulsing && isVisible()) {
        if (m_pulse->state() != QAbstractAnimation::Running) m_pulse->start();
        return;
    }
    m_pulse->stop();
    m_opacity->setOpacity(1.0);
}

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
}

void MiddleElidedLabel::setFullText(const QString& text, const QString& toolTip) {
    m_fullText = text;
    setToolTip(toolTip);
    elide();
}

QSize MiddleElidedLabel::minimumSizeHint() const {
    return {0, fontMetrics().height()};
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabel::elide() {
    setText(
        fontMetrics().elidedText(m_fullText, Qt::ElideMiddle, std::max(0, contentsRect().width())));
}

SymbolButton::SymbolButton(bool prominent, QWidget* parent)
    : QPushButton(parent), m_prominent(prominent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(kRowSymbolSize, kRowSymbolSize));
    if (m_prominent) {
        // The accent colour of the theme, large control size.
        setMinimumHeight(34);
        setStyleSheet(QStringLiteral(
            "QPushButton { background: palette(highlight); color: palette(highlighted-text);"
            " border: none; border-radius: 7px; padding: 6px 12px; font-weight: 600; }"
            "QPushButton:hover { background: palette(highlight); border: 1px solid "
            "palette(highlighted-text); }"
            "QPushButton:pressed { padding-top: 7px; }"));
    } else {
        setFlat(true);
        setStyleSheet(QStringLiteral(
            "QPushButton { text-align: left; border: none; border-radius: 6px; padding: 4px 6px;"
            " color: palette(window-text); }"
            "QPushButton:hover:enabled { background: palette(midlight); }"
            "QPushButton:disabled { color: palette(mid); }"));
    }
}

void SymbolButton::setContent(const QString& title, const QString& symbol) {
    setText(title);
    if (m_symbol == symbol) return;
    m_symbol = symbol;
    refreshIcon();
}

void SymbolButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) refreshIcon();
}

void SymbolButton::refreshIcon() {
    // The window's palette, not this button's: a style sheet rewrites the button's own
    // per state, and a row first drawn while disabled would keep a greyed symbol.
    const QPalette& palette = parentWidget() ? parentWidget()->palette() : QPalette();
    const QColor color =
        palette.color(m_prominent ? QPalette::HighlightedText : QPalette::WindowText);
    setIcon(symbolIcon(m_symbol, color, kRowSymbolSize));
}

}  // namespace tavix::desktop::ui
