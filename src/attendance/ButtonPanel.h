#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

class QMouseEvent;

namespace shopshell {

// The system's button colour (the palette's Button), the panels' colour when not selected.
QColor buttonFace();

// A panel that works as a button: a colour, a caption colour, a rounded border, a click.
// Takes no keyboard focus. `Hint` holds data for the program (never displayed).
class TButtonPanel : public QLabel
{
    Q_OBJECT

public:
    TButtonPanel(const QString& caption, QWidget* parent);

    QColor Color() const { return m_color; }
    void setColor(const QColor& color);
    QColor FontColor() const { return m_fontColor; }
    void setFontColor(const QColor& color);
    void setBorderColor(const QColor& color);

    QString Hint;
    int Tag = 0; // shift buttons: 0 working shift, 1 break

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void restyle();

    QColor m_color;
    QColor m_fontColor;
    QColor m_borderColor;
    bool m_pressed = false;
};

} // namespace shopshell
