#include "DeviceCheckWindow.h"

#include "Diagnostics.h"
#include "common/BackgroundWork.h"
#include "common/Dialogs.h"

#include <QCloseEvent>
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
    m_options.cancel = m_cancel;
}

DeviceCheckWindow::~DeviceCheckWindow()
{
    m_cancel->store(true);
}

void DeviceCheckWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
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
    if (m_running)
        return;
    m_running = true;
    m_cancel->store(false);
    m_again->setEnabled(false);
    m_list->clear();
    m_summary->setText(u"正在检测…"_s);
    check::Options options = m_options;
    // The window's events run in a tracked local loop between looks at the probes; the
    // window going away ends the wait and abandons the probes still running.
    options.pump = [this, cancel = m_cancel] {
        LocalLoop loop(this);
        loop.wakeAfter(std::chrono::milliseconds(20));
        if (!loop.exec())
            cancel->store(true);
    };
    m_progress->setRange(0, check::probeCount(options));
    m_progress->setValue(0);
    m_report = check::run(options, [this](int done, int total, const QList<check::Line>& lines) {
        m_progress->setRange(0, total);
        m_progress->setValue(done);
        addLines(lines);
    });
    // The lines in the report's fixed order, once all are in.
    m_list->clear();
    addLines(m_report.lines);
    m_progress->setValue(m_progress->maximum());
    int failures = 0;
    for (const check::Line& line : m_report.lines)
        failures += line.status == check::Status::Fail ? 1 : 0;
    m_summary->setText(failures == 0 ? u"全部通过"_s : u"%1 项失败"_s.arg(failures));
    m_again->setEnabled(true);
    m_running = false;
    Q_EMIT checkFinished();
    if (m_closeAsked)
        QTimer::singleShot(0, this, &DeviceCheckWindow::close);
}

void DeviceCheckWindow::closeEvent(QCloseEvent* event)
{
    if (m_running) {
        // The probes still running are abandoned; the window goes once the wait has ended.
        m_closeAsked = true;
        m_cancel->store(true);
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void DeviceCheckWindow::reject()
{
    if (m_running) {
        m_closeAsked = true;
        m_cancel->store(true);
        return;
    }
    QDialog::reject();
}

void runDeviceCheck(const check::Options& options, QWidget* parent)
{
    DeviceCheckWindow window(options, parent);
    window.exec();
}

QString runDiagnosticsExport(const check::Options& options, IDialogs& dialogs, QWidget* parent,
                             const QString& zipPath)
{
    DeviceCheckWindow window(options, parent);
    window.setWindowTitle(u"导出诊断信息"_s);
    QString written;
    QObject::connect(&window, &DeviceCheckWindow::checkFinished, &window, [&] {
        if (written.isEmpty() && !window.report().lines.isEmpty()) {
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
    return written;
}

} // namespace shopshell
