// The punch clock's punches: kept before they go out, sent one after another, the backend's
// verdict shown for a second.
#include "attendance/TForm_KQDK.h"

#include "attendance/AttendanceApi.h"
#include "attendance/PunchClockLook.h"
#include "attendance/PunchQueue.h"
#include "attendance/SoundPlayer.h"
#include "common/BackendJson.h"
#include "common/BackgroundWork.h"
#include "common/Clock.h"
#include "common/Http.h"
#include "common/NetworkFailure.h"

#include <QCheckBox>
#include <QLineEdit>

#include <exception>
#include <optional>

namespace shopshell {
using namespace Qt::StringLiterals;
using namespace punchclock;

// ---- punches ------------------------------------------------------------------------------

void TForm_KQDK::SendClockIn(const QString& employeeId, const QString& number)
{
    if (employeeId.isEmpty() && number.isEmpty()) {
        // Nothing to send: the entry does not stay locked.
        if (!Timer_Show->isActive())
            releaseEntry();
        return;
    }
    kq::Punch punch;
    punch.token = m_strToken;
    punch.step = currentStep();
    try {
        punch.shiftId = JsonObject::parse(strBCJson.toUtf8()).text(u"ID"_s);
    } catch (const JsonError&) {
        punch.shiftId.clear();
    }
    punch.time = kq::punchTimeText(m_services.clock.now());
    punch.employeeId = employeeId;
    punch.number = number;
    punch.id = kq::newPunchId();
    // Kept on disk before it goes out: whatever happens from here (no answer, the program
    // killed), it is sent again with the same id until the backend has answered.
    std::optional<kq::KeptPunch> kept;
    try {
        kept = m_queue->begin(punch);
        m_inFlight.append(*kept);
    } catch (const std::exception& e) {
        report(e); // it still goes out, only without a copy to send again
    }
    // The punch waits on the punch worker (punches go out one after another, in the order
    // they were made); the verdict is shown when it arrives.
    request(
        *m_punchWork, m_services.apiBase + kq::kPathClockIn, kq::clockInBody(punch),
        [this, kept](const QByteArray& answer) {
            if (kept)
                punchEnded(kept->punch.id);
            kq::PunchAnswer verdict;
            try {
                verdict = kq::parsePunchAnswer(answer);
            } catch (const std::exception& e) {
                // Taken ("code" "1"), but its details cannot be shown.
                if (kept)
                    m_queue->taken(*kept);
                report(e);
                afterPunch();
                return;
            }
            if (!verdict.isObject) {
                // No verdict: it may have counted or not; kept, and sent again.
                if (kept) {
                    m_queue->failed(*kept, true);
                    showKept();
                }
            } else {
                if (kept) {
                    if (verdict.accepted)
                        m_queue->taken(*kept);
                    else
                        m_queue->refused(*kept);
                }
                showVerdict(verdict);
            }
            afterPunch();
        },
        [this, kept](const NetworkFailure& failure) {
            if (kept) {
                punchEnded(kept->punch.id);
                m_queue->failed(*kept, mayHaveArrived(failure.kind));
                showKept();
            } else {
                report(failure.text);
            }
            afterPunch();
        });
}

void TForm_KQDK::punchEnded(const QString& id)
{
    for (qsizetype i = 0; i < m_inFlight.size(); ++i) {
        if (m_inFlight[i].punch.id == id) {
            m_inFlight.removeAt(i);
            return;
        }
    }
}

// Instead of an error: the punch is safe, and how many wait.
void TForm_KQDK::showKept()
{
    LB_YG->clear();
    LB_BC->clear();
    LB_TM->clear();
    setLabelColor(LB_RESULT, kRed);
    LB_RESULT->setText(
        u"网络异常，打卡已保存，网络恢复后自动上传（待上传 %1 条）"_s.arg(m_queue->pendingCount()));
    if (!Timer_Show->isActive())
        Timer_Show->start(std::chrono::milliseconds(1000), false);
}

void TForm_KQDK::showVerdict(const kq::PunchAnswer& verdict)
{
    if (!verdict.isObject)
        return;
    if (verdict.accepted) {
        LB_YG->setText(verdict.ygname + u'(' + verdict.ygbm + u')');
        LB_BC->setText(verdict.kqname);
        LB_TM->setText(verdict.time);
        setLabelColor(LB_RESULT, verdict.status == u"0"_s ? kGreen : kRed);
        LB_RESULT->setText(verdict.dataMsg);
        if (CK_WAV->isChecked())
            m_services.sound.playAsync(m_services.soundFile);
    } else {
        setLabelColor(LB_RESULT, kRed);
        LB_RESULT->setText(verdict.msg);
    }
    // A running timer is not restarted: the display clears one second after the first of
    // several quick results.
    if (!Timer_Show->isActive())
        Timer_Show->start(std::chrono::milliseconds(1000), false);
}

void TForm_KQDK::afterPunch()
{
    // Whatever happened, the entry does not stay locked: when no clearing is due, it is
    // usable again at once.
    if (!Timer_Show->isActive())
        releaseEntry();
}

void TForm_KQDK::Timer_ShowTimer()
{
    Timer_Show->stop();
    LB_YG->clear();
    LB_TM->clear();
    LB_RESULT->clear();
    LB_BC->clear();
    LB_FINGER->clear();
    Image_Err->hide();
    Image_OK->hide();
    releaseEntry();
    if (m_readerHot)
        showReaderHeat(); // the notice outlasts the result that came before it
}

} // namespace shopshell
