// The punch clock's fingerprint side: the reader, the library sync and the reader's cache,
// identification of a pressed finger.
#include "attendance/TForm_KQDK.h"

#include "attendance/PunchClockLook.h"
#include "common/BackgroundWork.h"
#include "common/Clock.h"
#include "common/Dialogs.h"
#include "finger/FingerLibrary.h"
#include "finger/FingerWindowParts.h"

#include <QFrame>
#include <QLineEdit>

#include <algorithm>
#include <exception>
#include <optional>

namespace shopshell {
using namespace Qt::StringLiterals;
using namespace punchclock;

void TForm_KQDK::startReader()
{
    if (closingStarted() || !m_bCanKqZw)
        return;

    P_ZW->show();
    if (!m_reader.create(m_services.readerFactory)) {
        LB_FINGER->setText(u"指纹仪连接失败"_s);
        setLabelColor(LB_FINGER, kRed);
        return;
    }
    fingerui::showWait(RzPanel_Wait, u"初始化中..."_s);
    const bool ready = m_reader.start([this](IFingerEngine& reader) {
        reader.OnCapture = [this](bool result, const QString& t) { ZKFPEngX1Capture(result, t); };
        reader.OnImageReceived = [this](bool valid) { ZKFPEngX1ImageReceived(valid); };
        reader.OnTooHot = [this](bool hot) {
            m_readerHot = hot;
            showReaderHeat();
        };
    });
    if (!ready) {
        LB_FINGER->setText(u"指纹仪连接失败"_s);
        setLabelColor(LB_FINGER, kRed);
    } else {
        LB_FINGER->setText(u"连接成功"_s);
        setLabelColor(LB_FINGER, kGreen);
        if (m_reader.engine()->IsRegister())
            m_reader.engine()->CancelEnroll();
        m_FMatchType = 2;
    }
    // The library is synced also when the engine did not start; its templates are offered
    // to the cache, but no finger is identified then.
    m_cache.startTiming();
    startSync();
}

// The sync (change list, template downloads, file writes) runs on the start-up worker; the
// wait panel's elapsed time moves meanwhile. The reader's cache is filled here, on the
// window's thread, once the file is up to date.
void TForm_KQDK::startSync()
{
    m_loading = true;
    m_elapsedTicker->start(std::chrono::milliseconds(100), false);
    postSync(false);
}

void TForm_KQDK::postSync(bool retry)
{
    const AttendanceServices& s = m_services;
    fingerui::postLibrarySync(
        *m_startWork, {s.libraryFile, s.apiBase, s.imgBase, s.httpFactory, s.syncInFlight},
        m_strToken,
        [this, retry](DeferredDialogs& messages, std::optional<FingerLibrary::SyncOutcome> outcome,
                      const QString& error) {
            finishSync(messages, outcome == FingerLibrary::SyncOutcome::Complete, error, retry);
        });
}

bool TForm_KQDK::syncRetryDue() const
{
    return m_syncRetry->isActive();
}

// A failed sync is tried again in the background, after a pause that doubles up to five
// minutes; fingers are identified from the local library meanwhile.
void TForm_KQDK::retrySync()
{
    m_syncRetry->stop();
    if (closingStarted())
        return;
    postSync(true);
}

void TForm_KQDK::enumerateLibrary()
{
    const FingerLibrary library(m_services.libraryFile, m_services.apiBase, m_services.imgBase,
                                *m_dialogs, {});
    library.EnumFingerTemplates(u"3"_s, KqdkLoadProc);
}

void TForm_KQDK::finishSync(DeferredDialogs& messages, bool enumerate, const QString& error,
                            bool retry)
{
    m_elapsedTicker->stop();
    m_loading = false;
    if (!retry)
        messages.replay(*m_dialogs);
    // After a failed sync the templates already in the local library are loaded all the
    // same: fingers are identified while the backend is away.
    if ((enumerate || !error.isEmpty()) && (!retry || error.isEmpty())) {
        if (retry) {
            // Loaded again after a good retry: the count is the library's.
            m_cache.restartCount();
        }
        try {
            enumerateLibrary();
        } catch (const std::exception& e) {
            RzPanel_Wait->hide();
            report(e);
            return;
        }
    }
    // The panel would cover the shift buttons: it goes also after an error, which is
    // shown, and the number way stays usable.
    RzPanel_Wait->hide();
    if (!error.isEmpty()) {
        if (!m_offline)
            showNetwork(error + u"（使用本机指纹库）"_s);
        m_syncPause = fingerui::nextSyncPause(m_syncPause, m_services.syncRetryPause);
        m_syncRetry->start(m_syncPause, true);
    } else if (retry && !m_offline) {
        showNetwork(QString());
    }
    // Templates the reader cannot use (another kind of reader's, or damaged) are left out;
    // the fingerprint area says how many when it is pointed at.
    if (m_cache.skipped() > 0)
        P_ZW->setToolTip(u"跳过%1个无法使用的模板"_s.arg(m_cache.skipped()));
}

void TForm_KQDK::showElapsed()
{
    m_cache.showElapsed();
}

// The reader takes no finger while it is too hot; the number way stays usable.
void TForm_KQDK::showReaderHeat()
{
    LB_FINGER->setText(m_readerHot ? u"指纹仪过热，请稍候"_s : u"连接成功"_s);
    setLabelColor(LB_FINGER, m_readerHot ? kRed : kGreen);
}

// ---- fingerprint --------------------------------------------------------------------------

void TForm_KQDK::loadTemplate(int FPID, const QString& ATemplate)
{
    m_cache.add(FPID, ATemplate);
}

void TForm_KQDK::ZKFPEngX1Capture(bool ActionResult, const QString& ATemplate)
{
    Q_UNUSED(ActionResult);
    if (m_FMatchType != 2 || m_loading || !m_reader.exists())
        return;
    const int id = m_cache.identify(ATemplate);
    if (id == -1) {
        LB_FINGER->setText(u"比对失败"_s);
        setLabelColor(LB_FINGER, kRed);
        if (!Timer_Show->isActive())
            Timer_Show->start(std::chrono::milliseconds(1000), false);
        Image_Err->show();
        Image_Err->raise();
        Image_OK->hide();
        return;
    }
    LB_FINGER->setText(u"比对成功"_s);
    setLabelColor(LB_FINGER, kGreen);
    Image_Err->hide();
    Image_OK->show();
    Image_OK->raise();
    if (!Timer_Show->isActive())
        Timer_Show->start(std::chrono::milliseconds(1000), false);
    if (!ED_CARDNO->isHidden()) {
        ED_CARDNO->clear();
        holdEntry();
    }
    SendClockIn(QString::number(id), QString());
}

void TForm_KQDK::ZKFPEngX1ImageReceived(bool AImageValid)
{
    if (m_reader.exists())
        fingerui::showFingerImage(*m_reader.engine(), AImageValid, Image_View);
}

} // namespace shopshell
