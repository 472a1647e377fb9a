#pragma once
// Small widgets of the panel: the status symbol with its pulse, a label that elides in
// the middle, and the two kinds of button rows.

#include <QLabel>
#include <QPushButton>
#include <QString>

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace tavix::desktop::ui {

// The phase symbol; pulses (a slow fade in and out) while `pulsing` and on screen.
class StatusSymbolLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString symbol READ symbol)
    Q_PROPERTY(bool pulsing READ isPulsing)
  public:
    explicit StatusSymbolLabel(QWidget* parent = nullptr);
    void setSymbol(const QString& symbol, const QColor& color, bool pulsing);
    const QString& symbol() const { return m_symbol; }
    bool isPulsing() const { return m_pulsing; }
    bool isAnimating() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void updateAnimation();

    QString m_symbol;
    bool m_pulsing = false;
    QGraphicsOpacityEffect* m_opacity;
    QVariantAnimation* m_pulse;
};

// One line of text, elided in the middle to fit; the tooltip holds it whole.
class MiddleElidedLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString fullText READ fullText)
  public:
    explicit MiddleElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text, const QString& toolTip);
    const QString& fullText() const { return m_fullText; }
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void elide();
    QString m_fullText;
};

// A full-width button with a symbol: `prominent` is the accent-filled primary style,
// otherwise a plain row aligned to the leading edge.
class SymbolButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QString symbol READ symbol)
  public:
    SymbolButton(bool prominent, QWidget* parent = nullptr);
    void setContent(const QString& title, const QString& symbol);
    const QString& symbol() const { return m_symbol; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void refreshIcon();
    bool m_prominent;
    QString m_symbol;
};

}  // namespace tavix::desktop::ui
