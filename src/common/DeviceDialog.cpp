/*
 * Gives device windows a fixed frame, runs closing() once at the first done(), and swallows
 * Escape.
 */
#include "common/DeviceDialog.h"

#include <QKeyEvent>

namespace shopshell {

DeviceDialog::DeviceDialog(QWidget* parent) : QDialog(parent) {}

void DeviceDialog::setFixedFrame(int clientWidth, int clientHeight)
{
    setFixedSize(clientWidth, clientHeight);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
}

void DeviceDialog::done(int result)
{
    // The flag makes later done() calls skip closing(), which runs before QDialog::done closes the
    // window.
    if (!m_closing) {
        m_closing = true;
        closing();
    }
    QDialog::done(result);
}

void DeviceDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Accepting it keeps QDialog from turning Escape into reject().
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace shopshell
