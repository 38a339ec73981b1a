#include "finger/TForm_FingerVer.h"

#include "common/BackgroundWork.h"
#include "common/Clock.h"
#include "common/Dialogs.h"
#include "common/Http.h"
#include "common/NetworkFailure.h"
#include "finger/FingerLibrary.h"
#include "finger/FingerWindowParts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QMovie>
#include <QProgressBar>

#include <exception>

namespace shopshell {

TForm_FingerVer* Form_FingerVer = nullptr;

namespace {
constexpr int kClientWidth = 594;
constexpr int kClientHeight = 389;
} // namespace

void FingerVerLoadProc(int FPID, const QString& ATemplate)
{
    if (Form_FingerVer)
        Form_FingerVer->loadTemplate(FPID, ATemplate);
}

TForm_FingerVer::TForm_FingerVer(const FingerServices& services, QWidget* parent)
    : DeviceDialog(parent), m_services(services), m_dialogs(services.dialogs.over(this)),
      m_cache(m_reader, services.clock)
{
    Q_ASSERT(!Form_FingerVer);
    Form_FingerVer = this;
    fingerui::initResources();

    setWindowTitle(QStringLiteral("指纹比对"));
    setFixedFrame(kClientWidth, kClientHeight);

    Image_BK = fingerui::picture(this, {0, 0, 594, 370}, {}, true);
    Image_BKMovie = new QMovie(QStringLiteral(":/finger/fingerver_bg.gif"), QByteArray(), this);
    Image_BK->setMovie(Image_BKMovie);
    Image_View = fingerui::picture(this, {70, 62, 186, 228}, {}, true);
    Image_PNG = fingerui::picture(this, {70, 62, 186, 228},
                                  QStringLiteral(":/finger/finger_frame.png"), false);
    Image_Err = fingerui::picture(this, {384, 104, 121, 145},
                                  QStringLiteral(":/finger/finger_err.png"), true);
    Image_Err->hide();

    RzStatusBar1 = fingerui::statusBar(this, kClientWidth, kClientHeight);
    RzStatusPane1 = fingerui::pane(RzStatusBar1, QStringLiteral("设备："), 41);
    RzFieldStatus1 = fingerui::pane(RzStatusBar1, {}, 104);
    RzStatusPane2 = fingerui::pane(RzStatusBar1, QStringLiteral("比对结果："), 72);
    RzStatusPane3 = fingerui::pane(RzStatusBar1, {}, 96);
    RzStatusPane4 = fingerui::pane(RzStatusBar1, QStringLiteral("库容："), 40);
    RzStatusPane5 = fingerui::pane(RzStatusBar1, {}, 65);
    // The progress field takes the rest of the bar (up to 170 pixels), so it ends inside the
    // window's edge together with the texts it shows.
    RzProgressStatus1 = new QProgressBar(RzStatusBar1);
    RzProgressStatus1->setFixedHeight(15);
    RzProgressStatus1->setMaximumWidth(170);
    RzProgressStatus1->setMinimumWidth(0);
    RzProgressStatus1->setTextVisible(false);
    RzProgressStatus1->setRange(0, 1); // idle and empty
    RzProgressStatus1->setValue(0);
    static_cast<QHBoxLayout*>(RzStatusBar1->layout())->addWidget(RzProgressStatus1, 1);

    RzPanel_Wait = fingerui::waitPanel(this, {216, 136, 185, 49});
    m_cache.setWaitPanel(RzPanel_Wait);

    Timer_LoadFinger = m_services.clock.createTimer([this] { Timer_LoadFingerTimer(); });
    Timer_OKErrInfo = m_services.clock.createTimer([this] { Timer_OKErrInfoTimer(); });
    m_elapsedTicker = m_services.clock.createTimer([this] { showElapsed(); });
    m_syncRetry = m_services.clock.createTimer([this] { retrySync(); });
    m_work = std::make_unique<BackgroundWork>(this);
    Timer_LoadFinger->start(std::chrono::milliseconds(1000), false);

    FormCreate();
}

TForm_FingerVer::~TForm_FingerVer()
{
    m_work.reset(); // ends the sync before anything it reports to goes
    m_syncRetry.reset();
    m_elapsedTicker.reset();
    Timer_LoadFinger.reset();
    Timer_OKErrInfo.reset();
    if (Form_FingerVer == this)
        Form_FingerVer = nullptr;
}

void TForm_FingerVer::FormCreate()
{
    m_cache.restartCount();
    Image_BKMovie->start();
}

void TForm_FingerVer::failStart()
{
    RzFieldStatus1->setText(QStringLiteral("连接失败"));
    m_dialogs->information(QStringLiteral("指纹仪连接失败"));
    QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
}

void TForm_FingerVer::Timer_LoadFingerTimer()
{
    Timer_LoadFinger->stop();
    m_cache.restartCount();
    if (!m_reader.create(m_services.readerFactory)) {
        failStart();
        return;
    }
    RzFieldStatus1->setText(QStringLiteral("设备连接中..."));
    fingerui::showWait(RzPanel_Wait, QStringLiteral("设备连接中..."));
    const bool ready = m_reader.start([this](IFingerEngine& reader) {
        reader.OnCapture = [this](bool result, const QString& t) { ZKFPEngX1Capture(result, t); };
        reader.OnImageReceived = [this](bool valid) { ZKFPEngX1ImageReceived(valid); };
        reader.OnTooHot = [this](bool hot) { fingerui::showTooHot(RzFieldStatus1, hot); };
    });
    if (!ready) {
        RzPanel_Wait->hide();
        if (!closingStarted()) // closed while the reader was opening: nothing to tell
            failStart();
        return;
    }
    IFingerEngine& reader = *m_reader.engine();
    RzFieldStatus1->setText(QStringLiteral("连接成功"));
    fingerui::clearFingerImage(Image_View);
    FMatchType = 2;
    if (reader.IsRegister())
        reader.CancelEnroll();
    RzProgressStatus1->setRange(0, 100);
    RzProgressStatus1->setValue(0);
    RzPanel_Wait->show();
    RzPanel_Wait->raise();
    RzPanel_Wait->repaint();
    m_cache.startTiming();
    startSync();
}

// The sync (change list, template downloads, file writes) runs on the worker; the window
// keeps painting, its elapsed time moves, and the close box ends the sync after the change
// in hand. The reader's cache is filled here on the window's thread once the sync is done.
void TForm_FingerVer::startSync()
{
    m_loading = true;
    m_elapsedTicker->start(std::chrono::milliseconds(100), false);
    postSync(false);
}

void TForm_FingerVer::postSync(bool retry)
{
    const FingerServices& s = m_services;
    fingerui::postLibrarySync(
        *m_work, {s.libraryFile, s.apiBase, s.imgBase, s.httpFactory, s.syncInFlight}, m_strToken,
        [this, retry](DeferredDialogs& messages, std::optional<FingerLibrary::SyncOutcome> outcome,
                      const QString& error) { finishSync(messages, outcome, error, retry); });
}

bool TForm_FingerVer::syncRetryDue() const
{
    return m_syncRetry->isActive();
}

// A failed sync is tried again in the background; members are identified from the local
// library meanwhile.
void TForm_FingerVer::retrySync()
{
    m_syncRetry->stop();
    if (closingStarted())
        return;
    postSync(true);
}

// Fills the reader's cache from the local library; false (reported) when it cannot be read.
bool TForm_FingerVer::enumerateLibrary()
{
    try {
        const FingerLibrary library(m_services.libraryFile, m_services.apiBase, m_services.imgBase,
                                    *m_dialogs, {});
        library.EnumFingerTemplates(QStringLiteral("1"), FingerVerLoadProc);
    } catch (const std::exception& e) {
        const QString text = describeFailure(ServerRole::FingerLibrary, e).text;
        if (m_services.reportError)
            m_services.reportError(text);
        else
            m_dialogs->error(text);
        return false;
    }
    return true;
}

void TForm_FingerVer::showSyncFailure(const QString& text)
{
    m_syncFailure = text;
    if (text.isEmpty()) {
        RzProgressStatus1->setTextVisible(false);
        RzProgressStatus1->setToolTip(QString());
        showSkipped();
        return;
    }
    RzProgressStatus1->setFormat(QStringLiteral("同步失败，使用本机指纹库"));
    RzProgressStatus1->setTextVisible(true);
    RzProgressStatus1->setToolTip(text);
    RzStatusPane5->setToolTip(text);
}

void TForm_FingerVer::finishSync(DeferredDialogs& messages,
                                 std::optional<FingerLibrary::SyncOutcome> outcome,
                                 const QString& error, bool retry)
{
    m_elapsedTicker->stop();
    m_loading = false;
    if (!retry)
        messages.replay(*m_dialogs);
    if (outcome == FingerLibrary::SyncOutcome::Cancelled)
        return;
    // A failed sync does not leave the window without members: the templates already in
    // the local library are loaded all the same, the failure is shown in the status bar
    // and the sync is tried again in the background.
    const bool enumerate = outcome == FingerLibrary::SyncOutcome::Complete || !error.isEmpty();
    if (enumerate && (!retry || error.isEmpty())) {
        if (retry) {
            // Loaded again after a good retry: the count is the library's.
            m_cache.restartCount();
        }
        if (!enumerateLibrary() && !retry)
            return;
    }
    RzPanel_Wait->hide();
    RzProgressStatus1->setRange(0, 1);
    RzProgressStatus1->setValue(0);
    RzStatusPane5->setText(QString::number(m_cache.loaded()));
    showSkipped();
    if (!error.isEmpty()) {
        showSyncFailure(error);
        m_syncPause = fingerui::nextSyncPause(m_syncPause, m_services.syncRetryPause);
        m_syncRetry->start(m_syncPause, true);
    } else if (!m_syncFailure.isEmpty()) {
        showSyncFailure(QString());
    }
}

void TForm_FingerVer::showSkipped()
{
    // Templates the reader cannot use (made by another kind of reader, or damaged) are left
    // out of the cache; the idle progress bar says how many, so a shop that changed readers
    // sees why members are not found.
    if (m_cache.skipped() == 0)
        return;
    const QString text = QStringLiteral("跳过%1个无法使用的模板").arg(m_cache.skipped());
    RzProgressStatus1->setFormat(text);
    RzProgressStatus1->setTextVisible(true);
    RzStatusPane5->setToolTip(text);
}

void TForm_FingerVer::showElapsed()
{
    m_cache.showElapsed();
}

void TForm_FingerVer::loadTemplate(int FPID, const QString& ATemplate)
{
    m_cache.add(FPID, ATemplate);
}

void TForm_FingerVer::ZKFPEngX1Capture(bool ActionResult, const QString& ATemplate)
{
    Q_UNUSED(ActionResult);
    if (FMatchType != 2 || m_loading || !m_reader.exists())
        return;
    const int id = m_cache.identify(ATemplate);
    if (id == -1) {
        RzStatusPane3->setText(QStringLiteral("比对失败"));
        Image_Err->show();
        Image_Err->raise();
    } else {
        RzStatusPane3->setText(QStringLiteral("比对成功"));
        m_strHYID = QString::number(id);
    }
    // A running timer is not restarted: the display clears one second after the first
    // of several quick results.
    if (!Timer_OKErrInfo->isActive())
        Timer_OKErrInfo->start(std::chrono::milliseconds(1000), false);
    if (id != -1)
        done(QDialog::Accepted);
}

void TForm_FingerVer::Timer_OKErrInfoTimer()
{
    Timer_OKErrInfo->stop();
    RzStatusPane3->clear();
    Image_Err->hide();
}

void TForm_FingerVer::ZKFPEngX1ImageReceived(bool AImageValid)
{
    fingerui::showFingerImage(*m_reader.engine(), AImageValid, Image_View);
}

void TForm_FingerVer::FormCloseQuery()
{
    fingerui::disconnectReader(m_reader, RzPanel_Wait);
}

void TForm_FingerVer::closing()
{
    FMatchType = 0;
    // A sync in progress stops after the change in hand; its result is dropped.
    m_work->cancel();
    m_elapsedTicker->stop();
    m_syncRetry->stop();
    m_loading = false;
    Timer_LoadFinger->stop();
    Timer_OKErrInfo->stop();
    FormCloseQuery();
}

} // namespace shopshell
