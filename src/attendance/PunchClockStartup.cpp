// The punch clock's start-up: the ways and shifts from the backend (or, without it, the
// answers kept at the last good opening), and the clock.
#include "attendance/TForm_KQDK.h"

#include "attendance/AttendanceApi.h"
#include "attendance/PunchClockLook.h"
#include "attendance/PunchQueue.h"
#include "common/BackendJson.h"
#include "common/BackgroundWork.h"
#include "common/Clock.h"
#include "common/Dialogs.h"
#include "common/Http.h"
#include "common/NetworkFailure.h"
#include "common/TextHelpers.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QMetaObject>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace shopshell {
using namespace Qt::StringLiterals;
using namespace punchclock;

// ---- start-up -----------------------------------------------------------------------------

// The start-up's requests run one after another on the start-up worker: the window keeps
// painting meanwhile and its close box ends the wait at once. Each step goes on with the
// answer on the window's thread.
void TForm_KQDK::Timer_InitTimer()
{
    Timer_Init->stop();
    // Kept punches go out with the token of the session running now.
    m_queue->setToken(m_strToken);
    LoadKqWays();
}

void TForm_KQDK::request(BackgroundWork& work, const QString& url, const QByteArray& body,
                         std::function<void(const QByteArray&)> then,
                         std::function<void(const NetworkFailure&)> failed)
{
    const HttpClientFactory factory = m_services.httpFactory;
    const CancelFlag cancel = work.cancelFlag();
    HttpRequest r;
    r.method = HttpRequest::Method::PostJson;
    r.url = url;
    r.body = body;
    r.followRedirects = false;
    r.deadline = m_services.requestDeadline;
    work.post(
        [factory, cancel, r, then = std::move(then), failed]() -> BackgroundWork::Then {
            try {
                QByteArray answer = factory(cancel)->send(r).body;
                return [then, answer = std::move(answer)] { then(answer); };
            } catch (...) {
                // The transport's English stays here; the window gets the sentence for it.
                const NetworkFailure failure = describeCurrentFailure(ServerRole::Attendance);
                return [failed, failure] { failed(failure); };
            }
        },
        [failed](const QString& text) {
            failed(describeFailure(ServerRole::Attendance, std::runtime_error(text.toStdString())));
        });
}

namespace {

// The "code" of an answer; empty when it is no JSON object.
QString answerCode(const QByteArray& answer)
{
    try {
        return JsonObject::parse(answer).text(u"code"_s);
    } catch (const JsonError&) {
        return {};
    }
}

} // namespace

QString TForm_KQDK::dataFolder() const
{
    if (!m_services.dataFolder.isEmpty())
        return m_services.dataFolder;
    return QFileInfo(m_services.libraryFile).absolutePath();
}

void TForm_KQDK::showNetwork(const QString& text)
{
    LB_NET->setText(text);
    LB_NET->setToolTip(text);
}

void TForm_KQDK::showQueue()
{
    QStringList parts;
    if (m_queue->pendingCount() > 0)
        parts.append(u"待上传 %1 条"_s.arg(m_queue->pendingCount()));
    if (m_queue->rejectedCount() > 0)
        parts.append(u"已拒绝 %1 条"_s.arg(m_queue->rejectedCount()));
    LB_QUEUE->setText(parts.join(u"，"_s));
}

// The backend cannot be reached: the window works from the answers kept at the last good
// opening, and keeps every punch until it can be sent.
void TForm_KQDK::startOffline(const NetworkFailure& failure)
{
    const kq::Ways ways = kq::parseWays(m_kept.ways());
    if (!ways.byNumber && !ways.byFinger) {
        m_dialogs->information(u"考勤服务器无法连接，且本机没有保存的考勤方式。"_s);
        QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
        return;
    }
    m_offline = true;
    showNetwork(u"离线："_s + failure.text);
    m_nowDateTime = m_services.clock.now();
    Timer_NowTimer();
    Timer_Now->start(std::chrono::milliseconds(1000), false);
    m_bCanKqKno = ways.byNumber;
    m_bCanKqZw = ways.byFinger;
    afterWays();
}

void TForm_KQDK::LoadKqWays()
{
    request(
        *m_startWork, m_services.apiBase + kq::kPathWays, kq::waysBody(m_strToken),
        [this](const QByteArray& answer) {
            const kq::Ways ways = kq::parseWays(answer);
            if (ways.byNumber || ways.byFinger)
                m_kept.keepWays(answer);
            m_bCanKqKno = ways.byNumber;
            m_bCanKqZw = ways.byFinger;
            afterWays();
        },
        // No answer: the kept ways, or the window closes.
        [this](const NetworkFailure& failure) { startOffline(failure); });
}

void TForm_KQDK::afterWays()
{
    if (!m_bCanKqKno && !m_bCanKqZw) {
        m_dialogs->information(u"您没有可用的考勤方式。"_s);
        QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
        return;
    }
    if (m_bCanKqKno) {
        // Shown, but it takes no punch before the shift list has been answered (the
        // window is blocked during start-up).
        ED_CARDNO->setEnabled(false);
        ED_CARDNO->show();
        LB_KQYG->show();
        LB_KQK->show();
    }
    LoadShifts(m_strToken);
}

void TForm_KQDK::LoadShifts(const QString& token)
{
    if (m_offline) {
        applyKeptShifts();
        shiftsDone();
        startReader();
        return;
    }
    request(
        *m_startWork, m_services.apiTlsBase + kq::kPathShifts, kq::shiftsBody(token),
        [this](const QByteArray& answer) {
            bool goOn = true;
            try {
                applyShifts(answer);
                if (answerCode(answer) == u"1"_s)
                    m_kept.keepShifts(answer);
            } catch (const std::exception& e) {
                report(e);
                goOn = false;
            }
            shiftsDone();
            if (goOn)
                startReader();
        },
        [this](const NetworkFailure& failure) {
            // The ways came, the shifts did not: the kept shifts, the computer's time.
            m_offline = true;
            showNetwork(u"离线："_s + failure.text);
            applyKeptShifts();
            shiftsDone();
            startReader();
        });
}

void TForm_KQDK::applyKeptShifts()
{
    const QByteArray kept = m_kept.shifts();
    if (!kept.isEmpty()) {
        try {
            applyShifts(kept);
        } catch (const std::exception&) {
            // A kept answer that no longer reads: punches go without a shift.
        }
    }
    m_nowDateTime = m_services.clock.now();
    Timer_NowTimer();
    if (!Timer_Now->isActive())
        Timer_Now->start(std::chrono::milliseconds(1000), false);
}

// The shift list has been answered (or given up on): punches are taken from now on.
void TForm_KQDK::shiftsDone()
{
    m_ready = true;
    if (!Timer_Show->isActive())
        releaseEntry();
}

void TForm_KQDK::applyShifts(const QByteArray& answer)
{
    if (answer.isEmpty()) {
        m_dialogs->information(u"班次信息获取失败。"_s);
        return;
    }
    JsonObject object;
    try {
        object = JsonObject::parse(answer);
    } catch (const JsonError&) {
        return; // not an object: no shifts, no clock, no message
    }
    if (object.text(u"code"_s) != u"1"_s)
        return;
    const JsonObject payload = object.object(u"data"_s);
    m_nowDateTime = ParseDateTimeText(payload.text(u"time"_s));
    Timer_Now->start(std::chrono::milliseconds(1000), false);

    const std::vector<JsonObject> attendances = payload.objects(u"attendances"_s);
    if (attendances.empty()) {
        m_dialogs->information(u"您没有设置班次，请设置后再进入。"_s);
        return;
    }
    // At most nine shifts: three rows of three.
    const int count = int(std::min<std::size_t>(attendances.size(), 9));
    for (int i = 0; i < count; ++i) {
        const JsonObject& s = attendances[std::size_t(i)];
        const kq::Shift shift{.name = s.text(u"name"_s),
                              .btime = s.text(u"btime"_s),
                              .etime = s.text(u"etime"_s),
                              .id = s.text(u"id"_s),
                              .lb = s.text(u"lb"_s),
                              .rest = s.text(u"rest"_s)};
        addShiftButton(i, shift.name, shift.lb, kq::shiftRecord(shift));
    }
    layoutShiftButtons();
    if (auto* first = P_BC->findChild<TButtonPanel*>(u"P_0"_s, Qt::FindDirectChildrenOnly))
        OnCheckBC(first);
}

void TForm_KQDK::Timer_NowTimer()
{
    if (m_offline) {
        // The backend's time is unknown: the computer's own.
        m_nowDateTime = m_services.clock.now();
        P_NOW->setText(u"离线  "_s + kq::clockText(m_nowDateTime));
        return;
    }
    m_nowDateTime = m_nowDateTime.addSecs(1);
    P_NOW->setText(kq::clockText(m_nowDateTime));
}

} // namespace shopshell
