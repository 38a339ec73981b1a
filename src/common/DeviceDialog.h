#pragma once

#include <QDialog>

class QKeyEvent;

namespace shopshell {

// A window that works a device (card reader, fingerprint reader, camera, the punch clock's
// reader). Escape does not close it: a key pressed by mistake must not end a card being
// written or a finger being taken; only its close box or its own buttons do. Every way of
// closing it (close box, a result, a posted close request) runs closing() once, before the
// window goes, so that timers, work and the device are let go exactly once.
class DeviceDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DeviceDialog(QWidget* parent = nullptr);

    void done(int result) override;

protected:
    // A fixed client area with a title and only the close box.
    void setFixedFrame(int clientWidth, int clientHeight);
    // True from the first close on: work that reports late finds the window going.
    bool closingStarted() const { return m_closing; }
    // Stops the window's timers and work and lets its device go. Runs once, at the first
    // close; the window is still whole then.
    virtual void closing() {}

    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_closing = false;
};

} // namespace shopshell
