#pragma once

#include <QRect>
#include <QString>

class QFrame;
class QHBoxLayout;
class QLabel;
class QWidget;

namespace shopshell {

class IFingerEngine;

// Pieces both fingerprint windows are built from.
namespace fingerui {

// Makes the windows' pictures (":/finger/...") available.
void initResources();

QLabel* picture(QWidget* parent, const QRect& place, const QString& resource, bool stretched);
// The status bar along the bottom of the client area, 19 pixels high.
QFrame* statusBar(QWidget* parent, int clientWidth, int clientHeight);
QLabel* pane(QFrame* bar, const QString& text, int width);
// The wait notice: a raised panel with centred text, hidden.
QLabel* waitPanel(QWidget* parent, const QRect& place);
// Shows `text` in the wait panel and paints it at once (the window is busy meanwhile).
void showWait(QLabel* panel, const QString& text);
// Fills the whole finger image area with the idle colour (F7 F6 F4).
void clearFingerImage(QLabel* view);
// Fetches the reader's last image and shows it; the decoder picks the format by the data's
// signature.
void showFingerImage(IFingerEngine& reader, bool imageValid, QLabel* view);
// The device pane while the reader is too hot to scan (with its explanation as the tool
// tip), and again "连接成功" once it has cooled.
void showTooHot(QLabel* devicePane, bool hot);

} // namespace fingerui
} // namespace shopshell
