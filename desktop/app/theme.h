#pragma once
// Fonts and colours of the panel and the settings window, taken from the desktop's own
// font and palette so both read well in light and dark themes.

#include <QColor>
#include <QFont>
#include <QPalette>

class QLabel;
class QWidget;

namespace tavix::desktop::ui {

QFont headlineFont();
QFont subheadlineFont();  // medium weight
QFont captionFont();
QFont monospacedCaptionFont();
QFont symbolFont();  // sizes the status symbol

// Secondary text: the palette's text colour, toned down.
QColor secondaryColor(const QPalette& palette);
// Accent colours picked to stay readable on light and on dark backgrounds.
QColor orangeColor(const QPalette& palette);
QColor greenColor(const QPalette& palette);
QColor redColor(const QPalette& palette);

bool isDark(const QPalette& palette);
void setTextColor(QLabel* label, const QColor& color);

// A thin horizontal rule.
QWidget* makeDivider(QWidget* parent);

}  // namespace tavix::desktop::ui
