#pragma once

#include "attendance/AttendanceWindow.h"
#include "attendance/ButtonPanel.h"
#include "attendance/KeptAnswers.h"
#include "attendance/PunchStore.h"
#include "common/DeviceDialog.h"
#include "finger/FingerEngine.h"
#include "finger/FingerWindowParts.h"

#include <QColor>
#include <QDateTime>
#include <QLabel>
#include <QList>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

class QCheckBox;
class QFrame;
class QLineEdit;

namespace shopshell {

class BackgroundWork;
class DeferredDialogs;
class ITimer;
struct NetworkFailure;
namespace kq {
class PunchQueue;
struct PunchAnswer;
} // namespace kq

// The punch clock ("考勤打卡"): an employee picks a shift and a step and punches by
// attendance number or by finger; each punch goes to the backend and its verdict shows
// for a second. Which ways and shifts exist comes from the backend at each opening.
class TForm_KQDK : public DeviceDialog
{
    Q_OBJECT

public:
    explicit TForm_KQDK(const AttendanceServices& services, QWidget* parent = nullptr);
    ~TForm_KQDK() override;

    // Colours of the window.
    static const QColor kStepSelected;  // #99CC00
    static const QColor kShiftSelected; // #339966
    static const QColor kEntryBusy;     // #D8D8D8
    static QColor buttonFace();

    QDateTime m_nowDateTime; // the clock: the backend's time, advanced every second
    bool m_bCanKqKno = false;
    bool m_bCanKqZw = false;
    QString strBCJson; // record of the selected shift
    int m_FMatchType = 0;
    QString m_strToken; // input: the page's token, sent with every request

    QLabel* P_NOW = nullptr;
    QLabel* Label6 = nullptr;
    QFrame* P_KQ = nullptr;
    QWidget* P_BC = nullptr;
    QLabel* Label3 = nullptr;
    TButtonPanel* P_ST1 = nullptr;
    TButtonPanel* P_ST2 = nullptr;
    QLabel* LB_KQYG = nullptr;
    QLabel* LB_KQK = nullptr;
    QLineEdit* ED_CARDNO = nullptr;
    QFrame* Bevel1 = nullptr;
    QLabel* LB_BCTM = nullptr;
    QLabel* LB_YG = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label9 = nullptr;
    QLabel* LB_BC = nullptr;
    QLabel* LB_TM = nullptr;
    QLabel* LB_RESULT = nullptr;
    QFrame* P_ZW = nullptr;
    QLabel* Image_View = nullptr;
    QLabel* Image_OK = nullptr;
    QLabel* Image_Err = nullptr;
    QLabel* LB_FINGER = nullptr;
    QLabel* RzPanel_Wait = nullptr;
    QCheckBox* CK_WAV = nullptr;
    // In the clock's panel: what failed with the servers (working offline, the library
    // sync), and how many punches wait to be sent or were rejected.
    QLabel* LB_NET = nullptr;
    QLabel* LB_QUEUE = nullptr;
    std::unique_ptr<ITimer> Timer_Init;
    std::unique_ptr<ITimer> Timer_Show;
    std::unique_ptr<ITimer> Timer_Now;

    IFingerEngine* ZKFPEngX1() const { return m_reader.engine(); }
    int m_fpcHandle() const { return m_reader.handle(); }
    // The tick count taken just before the library sync.
    qint64 m_BgPoint() const { return m_cache.startTick(); }
    // Employee templates in the reader's cache, and those the reader could not use.
    int m_iFCount() const { return m_cache.loaded(); }
    int m_iSkipped() const { return m_cache.skipped(); }
    // The shift buttons in P_BC, in order.
    QList<TButtonPanel*> shiftButtons() const;
    // The step that a punch would send now: "1" or "2".
    QString currentStep() const;

    // One stored employee template, from KqdkLoadProc.
    void loadTemplate(int FPID, const QString& ATemplate);

    // Start-up or a punch still waits for the backend (the start-up timer included).
    bool busy() const;
    // The library sync runs: fingers are not identified meanwhile.
    bool loading() const { return m_loading; }
    // The backend could not be reached at start: ways and shifts are the kept ones, the
    // clock shows the computer's time.
    bool offline() const { return m_offline; }
    // Start-up has come past the shift list: punches are taken.
    bool ready() const { return m_ready; }
    kq::PunchQueue& punchQueue() const { return *m_queue; }
    // The library sync failed and is tried again after this pause (0: none due).
    bool syncRetryDue() const;

protected:
    void showEvent(QShowEvent* event) override;
    void closing() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void FormCloseQuery();
    void Timer_InitTimer();
    void Timer_ShowTimer();
    void Timer_NowTimer();
    void P_ST1Click();
    void P_ST2Click();
    void ED_CARDNOChange();
    void ED_CARDNOKeyPress(QChar key);
    void CK_WAVClick();
    void OnCheckBC(TButtonPanel* sender);
    void ZKFPEngX1Capture(bool ActionResult, const QString& ATemplate);
    void ZKFPEngX1ImageReceived(bool AImageValid);
    void showReaderHeat();

    void LoadKqWays();
    void afterWays();
    void startOffline(const NetworkFailure& failure);
    void showNetwork(const QString& text);
    void showQueue();
    void LoadShifts(const QString& token);
    void applyShifts(const QByteArray& answer);
    void applyKeptShifts();
    void shiftsDone();
    // The data folder of the services (unset: the library's folder).
    QString dataFolder() const;
    void retrySync();
    void enumerateLibrary();
    void startReader();
    void startSync();
    // Posts the library sync to the start-up worker; finishSync follows.
    void postSync(bool retry);
    void finishSync(DeferredDialogs& messages, bool enumerate, const QString& error, bool retry);
    void showElapsed();
    void SendClockIn(const QString& employeeId, const QString& number);
    void showVerdict(const kq::PunchAnswer& verdict);
    void showKept();
    void afterPunch();
    void punchEnded(const QString& id);
    // POSTs `body` to `url` on `work`'s thread within the request deadline; `then(answer)`
    // or `failed(failure)` on this one.
    void request(BackgroundWork& work, const QString& url, const QByteArray& body,
                 std::function<void(const QByteArray&)> then,
                 std::function<void(const NetworkFailure&)> failed);

    void addShiftButton(int index, const QString& name, const QString& lb, const QString& record);
    void layoutShiftButtons();
    void setStepCaptions(const QString& first, const QString& second);
    void setLabelColor(QLabel* label, const QColor& color);
    void setEntryColor(const QColor& color);
    void holdEntry();
    void releaseEntry();
    void report(const QString& text);
    void report(const std::exception& error);

    AttendanceServices m_services;
    // The window's messages, shown over the window itself.
    std::unique_ptr<IDialogs> m_dialogs;
    FingerReaderSession m_reader;
    fingerui::TemplateCache m_cache;
    kq::KeptAnswers m_kept; // the last good ways and shifts, for an offline opening
    std::unique_ptr<BackgroundWork> m_startWork; // ways, shifts, library sync
    std::unique_ptr<BackgroundWork> m_punchWork; // punches, one after another
    std::unique_ptr<ITimer> m_elapsedTicker;     // moves the elapsed time while the sync waits
    bool m_loading = false;
    bool m_readerHot = false; // the reader reports itself too hot to scan
    bool m_offline = false;
    bool m_ready = false;
    std::unique_ptr<kq::PunchQueue> m_ownQueue; // when the services bring none
    kq::PunchQueue* m_queue = nullptr;
    int m_queueListener = 0;
    QList<kq::KeptPunch> m_inFlight; // the window's punches waiting for their answers
    std::unique_ptr<ITimer> m_syncRetry;
    std::chrono::milliseconds m_syncPause{0};
};

// Hands one stored employee template to the open punch clock (through its instance).
void KqdkLoadProc(int FPID, const QString& ATemplate);

// The window's single instance while it exists.
extern TForm_KQDK* Form_KQDK;

} // namespace shopshell
