#include "desktop/app/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>

namespace tavix::desktop::ui {

namespace {
QFont scaled(qreal factor) {
    QFont font = QApplication::font();
    font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}
}  // namespace

QFont headlineFont() {
    QFont font = scaled(1.0);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont subheadlineFont() {
    QFont font = scaled(0.95);
    font.setWeight(QFont::Medium);
    return font;
}

QFont captionFont() {
    return scaled(0.85);
}

QFont monospacedCaptionFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(QApplication::font().pointSizeF() * 0.8);
    return font;
}

QFont symbolFont() {
    return scaled(1.6);
}

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor secondaryColor(const QPalette& palette) {
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.62);
    // Blend instead of relying on alpha alone: labels paint text without compositing.
    const QColor back = palette.color(QPalette::Window);
    return QColor::fromRgbF(color.redF() * 0.62 + back.redF() * 0.38,
                            color.greenF() * 0.62 + back.greenF() * 0.38,
                            color.blueF() * 0.62 + back.blueF() * 0.38);
}

QColor orangeColor(const QPalette& palette) {
    return isDark(palette) ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xC9, 0x6A, 0x00);
}
QColor greenColor(const QPalette& palette) {
    return isDark(palette) ? QColor(0x30, 0xD1, 0x58) : QColor(0x1E, 0x9E, 0x45);
}
QColor redColor(const QPalette& palette) {
    return isDark(palette) ? QColor(0xFF, 0x45, 0x3A) : QColor(0xD7, 0x26, 0x1E);
}

void setTextColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

QWidget* makeDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.14);
    const QColor back = palette.color(QPalette::Window);
    palette.setColor(QPalette::Window,
                     QColor::fromRgbF(color.redF() * 0.14 + back.redF() * 0.86,
                                      color.greenF() * 0.14 + back.greenF() * 0.86,
                                      color.blueF() * 0.14 + back.blueF() * 0.86));
    line->setPalette(palette);
    return line;
}

}  // namespace tavix::desktop::ui
