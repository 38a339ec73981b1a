/*
 * Runs the check probes in a modal window and lists their lines as each probe ends. runCheck
 * builds the plan and posts each probe either to a BackgroundWork worker of its own or, for a
 * caller-thread probe, to this thread's event loop. Results come back through probeEnded, tagged
 * with a run number and the probe's index. When the last probe ends, or when the deadline timer
 * fires, finish fills in timed-out lines, rebuilds the list in plan order and emits checkFinished.
 * runDeviceCheck shows the window; runDiagnosticsExport also writes a diagnostics zip after the
 * first finished run, then closes.
 */
#include "DeviceCheckWindow.h"

#include "Diagnostics.h"
#include "common/BackgroundWork.h"
#include "common/Dialogs.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace shopshell {

namespace {

// Text colour of a list item by status; Info falls through to the dark grey below.
QColor colourOf(check::Status status)
{
    switch (status) {
    case check::Status::Pass:
        return QColor(0x1a, 0x7f, 0x37);
    case check::Status::Fail:
        return QColor(0xc6, 0x28, 0x28);
    case check::Status::NotConfigured:
        return QColor(0x80, 0x80, 0x80);
    case check::Status::Info:
        break;
    }
    return QColor(0x30, 0x30, 0x30);
}

} // namespace

DeviceCheckWindow::DeviceCheckWindow(check::Options options, QWidget* parent)
    : QDialog(parent), m_options(std::move(options)),
      m_cancel(std::make_shared<std::atomic<bool>>(false))
{
    setObjectName(u"TForm_DeviceCheck"_s);
    setWindowTitle(u"设备检测"_s);
    resize(760, 520);
    auto* layout = new QVBoxLayout(this);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(u"PB_Check"_s);
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_progress->setFormat(u"%v / %m"_s);
    layout->addWidget(m_progress);
    m_list = new QListWidget(this);
    m_list->setObjectName(u"LB_Lines"_s);
    m_list->setWordWrap(true);
    m_list->setAlternatingRowColors(true);
    layout->addWidget(m_list, 1);
    auto* bottom = new QHBoxLayout;
    m_summary = new QLabel(this);
    m_summary->setObjectName(u"LB_Summary"_s);
    m_summary->setTextFormat(Qt::PlainText);
    bottom->addWidget(m_summary, 1);
    m_again = new QPushButton(u"重新检测"_s, this);
    m_again->setObjectName(u"BT_Again"_s);
    bottom->addWidget(m_again);
    auto* close = new QPushButton(u"关闭"_s, this);
    close->setObjectName(u"BT_Close"_s);
    bottom->addWidget(close);
    layout->addLayout(bottom);
    connect(m_again, &QPushButton::clicked, this, [this] { runCheck(); });
    connect(close, &QPushButton::clicked, this, &DeviceCheckWindow::close);
    // Plans built later from m_options carry the window's own flag, which closing, Escape and the
    // destructor raise.
    m_options.cancel = m_cancel;
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    // Single-shot and started once per run, so finish is called at most probeTimeout after the
    // probes were posted.
    connect(m_deadline, &QTimer::timeout, this, &DeviceCheckWindow::finish);
}

DeviceCheckWindow::~DeviceCheckWindow()
{
    // Raised before abandoning, so probes still running can see the cancel and stop early.
    m_cancel->store(true);
    abandonProbes();
}

void DeviceCheckWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Starts the check only on the first show; the zero-delay timer defers it until the window has
    // painted.
    if (!m_started) {
        m_started = true;
        QTimer::singleShot(0, this, [this] { runCheck(); });
    }
}

void DeviceCheckWindow::addLines(const QList<check::Line>& lines)
{
    for (const check::Line& line : lines) {
        QString text = u"%1  %2：%3"_s.arg(check::statusText(line.status), line.title, line.detail);
        if (line.status == check::Status::Fail && !line.advice.isEmpty())
            text += u"\n      处理办法："_s + line.advice;
        auto* item = new QListWidgetItem(text, m_list);
        item->setForeground(colourOf(line.status));
        item->setData(Qt::UserRole, int(line.status));
    }
    m_list->scrollToBottom();
}

void DeviceCheckWindow::runCheck()
{
    // A second request while a run is going is ignored; the again button is also disabled until
    // finish.
    if (m_running)
        return;
    m_running = true;
    // Each run gets a new number, so lines from an earlier run arriving late are dropped in
    // probeEnded.
    const int run = ++m_run;
    m_cancel->store(false);
    m_again->setEnabled(false);
    m_list->clear();
    m_summary->setText(u"正在检测…"_s);
    m_report = {};
    m_report.started = QDateTime::currentDateTime();
    m_report.dataFolder = m_options.dataFolder;
    m_elapsed.start();
    m_plan = check::plan(m_options);
    // One empty slot per probe; a filled slot means the probe has ended.
    m_ended.assign(size_t(m_plan.size()), std::nullopt);
    m_endedCount = 0;
    m_progress->setRange(0, int(m_plan.size()));
    m_progress->setValue(0);
    // Each probe on a worker of its own, side by side; its lines come back to this thread
    // as it ends. A probe that must run on this thread runs from the event loop, after the
    // window has painted.
    for (qsizetype i = 0; i < m_plan.size(); ++i) {
        const check::PlannedProbe& probe = m_plan[i];
        if (probe.callerThread) {
            QMetaObject::invokeMethod(
                this,
                [this, run, i] {
                    // The run may have been finished by the deadline or replaced by a new one
                    // before this queued call runs.
                    if (run == m_run && m_running)
                        probeEnded(run, i, m_plan[i].run());
                },
                Qt::QueuedConnection);
            continue;
        }
        auto& worker = m_workers.emplace_back(std::make_unique<BackgroundWork>(this));
        worker->post(
            [this, run, i, probe = probe.run]() -> BackgroundWork::Then {
                return [this, run, i, lines = probe()] { probeEnded(run, i, lines); };
            },
            [this, run, i](const QString& error) {
                // A thrown error becomes one failed line, with the probe's group in the line's id
                // field and its title.
                probeEnded(run, i,
                           {{m_plan[i].group, m_plan[i].title, check::Status::Fail,
                             u"检测出错：%1"_s.arg(error), u"把诊断信息发给技术支持"_s}});
            });
    }
    m_deadline->start(m_options.probeTimeout);
    // With no probes, nothing would ever call probeEnded, so the run finishes at once rather than
    // waiting for the deadline.
    if (m_plan.isEmpty())
        finish();
}

void DeviceCheckWindow::probeEnded(int run, qsizetype index, const QList<check::Line>& lines)
{
    // Drops lines from a stale run, lines arriving after finish, and a second result for the same
    // index.
    if (run != m_run || !m_running || m_ended[size_t(index)])
        return;
    m_ended[size_t(index)] = lines;
    ++m_endedCount;
    m_progress->setValue(m_endedCount);
    addLines(lines);
    // Finishing when the last probe ends stops the run before the deadline.
    if (m_endedCount == m_plan.size())
        finish();
}

void DeviceCheckWindow::abandonProbes()
{
    // A probe still running is not waited for: its worker is retired and ends with its
    // probe (every probe has its own time limits) or with the process.
    for (std::unique_ptr<BackgroundWork>& worker : m_workers) {
        // Only workers still busy are retired; they are moved out, so the clear below does not
        // destroy them.
        if (worker->working())
            BackgroundWork::retire(std::move(worker));
    }
    // The others have ended (this may run in one's continuation: it touches its work no
    // more once the continuation has begun).
    m_workers.clear();
}

void DeviceCheckWindow::finish()
{
    if (!m_running)
        return;
    m_deadline->stop();
    abandonProbes();
    // The report follows plan order, not end order: with 9 probes of which 7 ended, it holds their
    // lines plus 2 timed-out lines in those two probes' places.
    for (qsizetype i = 0; i < m_plan.size(); ++i) {
        const auto& lines = m_ended[size_t(i)];
        if (lines)
            m_report.lines.append(*lines);
        else
            m_report.lines.append(check::timedOut(m_options, m_plan[i].group, m_plan[i].title));
    }
    m_report.ms = m_elapsed.elapsed();
    // The lines in the report's fixed order, once all are in.
    m_list->clear();
    addLines(m_report.lines);
    m_progress->setValue(m_progress->maximum());
    int failures = 0;
    for (const check::Line& line : m_report.lines)
        failures += line.status == check::Status::Fail ? 1 : 0;
    // For example, with two failed lines the summary reads "2 项失败".
    m_summary->setText(failures == 0 ? u"全部通过"_s : u"%1 项失败"_s.arg(failures));
    m_again->setEnabled(true);
    // Cleared last; since finish returns early when not running, a later deadline, close or Escape
    // does nothing.
    m_running = false;
    Q_EMIT checkFinished();
}

void DeviceCheckWindow::closeEvent(QCloseEvent* event)
{
    // The probes still running are abandoned; the report says so.
    m_cancel->store(true);
    // Ends the run now with whatever has come in; the probes that have not ended get timed-out
    // lines.
    finish();
    QDialog::closeEvent(event);
}

void DeviceCheckWindow::reject()
{
    // Escape takes the same path as closing the window.
    m_cancel->store(true);
    finish();
    QDialog::reject();
}

void runDeviceCheck(const check::Options& options, QWidget* parent)
{
    DeviceCheckWindow window(options, parent);
    // Blocks until the user closes the window.
    window.exec();
}

QString runDiagnosticsExport(const check::Options& options, IDialogs& dialogs, QWidget* parent,
                             const QString& zipPath)
{
    DeviceCheckWindow window(options, parent);
    window.setWindowTitle(u"导出诊断信息"_s);
    QString written;
    QObject::connect(&window, &DeviceCheckWindow::checkFinished, &window, [&] {
        // Saves only once, and only when the report has lines; the window is accepted either way,
        // so the dialog closes after the first finished run.
        if (written.isEmpty() && !window.report().lines.isEmpty()) {
            // An empty zipPath falls back to check::defaultZipPath().
            const QString path = zipPath.isEmpty() ? check::defaultZipPath() : zipPath;
            QString error;
            const auto shown = dialogs.over(&window);
            if (check::writeDiagnosticsZip(path, window.report(), options, &error)) {
                written = path;
                shown->information(u"诊断信息已保存：\n"_s + path +
                                   u"\n请把这个文件发给技术支持。"_s);
            } else {
                shown->error(u"诊断信息无法保存：\n"_s + path + u"\n"_s + error);
            }
        }
        window.accept();
    });
    window.exec();
    // Empty when nothing was saved.
    return written;
}

} // namespace shopshell
