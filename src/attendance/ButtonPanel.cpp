/*
 * Turns a label into a clickable button panel. Each colour setter stores its colour and rebuilds
 * the whole style sheet from all three colours. A click is emitted only when a left press is
 * followed by a left release inside the panel.
 */
#include "attendance/ButtonPanel.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPalette>

namespace shopshell {
using namespace Qt::StringLiterals;

QColor buttonFace()
{
    return QApplication::palette().color(QPalette::Button);
}

TButtonPanel::TButtonPanel(const QString& caption, QWidget* parent)
    : QLabel(caption, parent), m_color(buttonFace()), m_fontColor(Qt::black),
      m_borderColor(0xA0, 0xA0, 0xA0)
{
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    restyle();
}

void TButtonPanel::setColor(const QColor& color)
{
    m_color = color;
    restyle();
}

void TButtonPanel::setFontColor(const QColor& color)
{
    m_fontColor = color;
    restyle();
}

void TButtonPanel::setBorderColor(const QColor& color)
{
    m_borderColor = color;
    restyle();
}

void TButtonPanel::restyle()
{
    // QColor::name gives "#rrggbb"; for example, the default border 0xA0,0xA0,0xA0 becomes
    // "#a0a0a0".
    setStyleSheet(
        u"QLabel { background-color: %1; color: %2; border: 1px solid %3; "
        "border-radius: 4px; }"_s.arg(m_color.name(), m_fontColor.name(), m_borderColor.name()));
}

void TButtonPanel::mousePressEvent(QMouseEvent* event)
{
    // Any other button's press clears the flag, so it cannot pair with a later left release.
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void TButtonPanel::mouseReleaseEvent(QMouseEvent* event)
{
    // A press dragged off the panel and released outside gives no click, and the flag is cleared
    // either way.
    const bool click = m_pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click)
        Q_EMIT clicked();
}

} // namespace shopshell
