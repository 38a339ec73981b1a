#pragma once

#include "Checks.h"

#include <QDialog>

#include <atomic>
#include <memory>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace shopshell {

// The window "设备检测": runs the device check when shown, with a progress bar and one line
// per check (green when it passed, red with what to do when it failed, grey when the
// settings select no such device). The window keeps painting while the probes run; closing
// it ends the wait at once.
class DeviceCheckWindow : public QDialog
{
    Q_OBJECT

public:
    explicit DeviceCheckWindow(check::Options options, QWidget* parent = nullptr);
    ~DeviceCheckWindow() override;

    // Runs the check (again); returns when it has ended or the window was closed.
    void runCheck();
    bool running() const { return m_running; }
    const check::Report& report() const { return m_report; }
    QListWidget* lines() const { return m_list; }
    QProgressBar* progress() const { return m_progress; }

Q_SIGNALS:
    void checkFinished();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void addLines(const QList<check::Line>& lines);

    check::Options m_options;
    check::Report m_report;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    bool m_running = false;
    bool m_closeAsked = false;
    bool m_started = false;
    QProgressBar* m_progress = nullptr;
    QListWidget* m_list = nullptr;
    QLabel* m_summary = nullptr;
    QPushButton* m_again = nullptr;
};

class IDialogs;

// Shows the window modally over `parent` and returns when it has been closed.
void runDeviceCheck(const check::Options& options, QWidget* parent);

// "导出诊断信息": shows the window while the check runs, then writes the diagnostics zip to
// `zipPath` (empty: the user's download folder) and tells the user where it is (or why it
// could not be written), and closes the window. Gives the zip's path, empty when none was
// written.
QString runDiagnosticsExport(const check::Options& options, IDialogs& dialogs, QWidget* parent,
                             const QString& zipPath = {});

} // namespace shopshell
