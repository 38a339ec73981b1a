#pragma once

#include "Checks.h"

#include <QDialog>
#include <QElapsedTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;

namespace shopshell {

class BackgroundWork;

// The window "设备检测": runs the device check when shown, with a progress bar and one line
// per check (green when it passed, red with what to do when it failed, grey when the
// settings select no such device). Each probe runs on a worker of its own and its lines
// show as it ends; the window's own event loop runs meanwhile. Closing it ends the check
// at once: the probes still running are abandoned.
class DeviceCheckWindow : public QDialog
{
    Q_OBJECT

public:
    explicit DeviceCheckWindow(check::Options options, QWidget* parent = nullptr);
    ~DeviceCheckWindow() override;

    // Starts the check (again) and returns; checkFinished() says when it has ended.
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
    void probeEnded(int run, qsizetype index, const QList<check::Line>& lines);
    // Ends the check: the probes not ended yet are abandoned and reported as timed out.
    void finish();
    void abandonProbes();

    check::Options m_options;
    check::Report m_report;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    QList<check::PlannedProbe> m_plan;
    std::vector<std::optional<QList<check::Line>>> m_ended; // by probe, in report order
    std::vector<std::unique_ptr<BackgroundWork>> m_workers;
    int m_endedCount = 0;
    int m_run = 0; // counts the checks started: what a former one sends is dropped
    QTimer* m_deadline = nullptr;
    QElapsedTimer m_elapsed;
    bool m_running = false;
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
