#pragma once

#include "common/DeviceDialog.h"
#include "finger/FingerEngine.h"
#include "finger/FingerLibrary.h"
#include "finger/FingerWindowParts.h"
#include "finger/FingerWindows.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QFrame;
class QLabel;
class QMovie;
class QProgressBar;

namespace shopshell {

class BackgroundWork;
class DeferredDialogs;
class ITimer;

// Verification window ("指纹比对"): brings the local library up to date, loads the member
// templates into the reader's cache and identifies the first finger that matches. The
// result is m_strHYID when the modal result is 1.
class TForm_FingerVer : public DeviceDialog
{
    Q_OBJECT

public:
    explicit TForm_FingerVer(const FingerServices& services, QWidget* parent = nullptr);
    ~TForm_FingerVer() override;

    int FMatchType = 0; // 2 once the reader has started: only then are fingers identified
    QString m_strHYID;  // the result: the identified member's id in decimal
    QString m_strToken; // input: the page's token, sent with the library sync

    QLabel* Image_BK = nullptr;
    QMovie* Image_BKMovie = nullptr;
    QLabel* Image_View = nullptr;
    QLabel* Image_PNG = nullptr;
    QLabel* Image_Err = nullptr;
    QFrame* RzStatusBar1 = nullptr;
    QLabel* RzStatusPane1 = nullptr;
    QLabel* RzFieldStatus1 = nullptr;
    QLabel* RzStatusPane2 = nullptr;
    QLabel* RzStatusPane3 = nullptr;
    QLabel* RzStatusPane4 = nullptr;
    QLabel* RzStatusPane5 = nullptr;
    QProgressBar* RzProgressStatus1 = nullptr;
    QLabel* RzPanel_Wait = nullptr;
    std::unique_ptr<ITimer> Timer_LoadFinger;
    std::unique_ptr<ITimer> Timer_OKErrInfo;

    IFingerEngine* ZKFPEngX1() const { return m_reader.engine(); }
    int m_fpcHandle() const { return m_reader.handle(); }
    // The tick count taken just before the library sync.
    qint64 m_BgPoint() const { return m_cache.startTick(); }
    // Templates of this opening in the reader's cache, and those the reader could not use.
    int m_iFCount() const { return m_cache.loaded(); }
    int m_iSkipped() const { return m_cache.skipped(); }

    // One stored member template, from FingerVerLoadProc.
    void loadTemplate(int FPID, const QString& ATemplate);

    // The library sync runs on a worker thread: true from its start until its end (or
    // the window's). Meanwhile the window paints, its close box works, fingers are not
    // identified.
    bool loading() const { return m_loading; }
    // The library sync failed: identification runs on the local library and the sync is
    // tried again when this is true.
    bool syncRetryDue() const;

protected:
    void closing() override;

private:
    void FormCreate();
    void Timer_LoadFingerTimer();
    void Timer_OKErrInfoTimer();
    void ZKFPEngX1Capture(bool ActionResult, const QString& ATemplate);
    void ZKFPEngX1ImageReceived(bool AImageValid);
    void failStart();
    void startSync();
    // Posts the library sync to the worker; finishSync follows.
    void postSync(bool retry);
    void finishSync(DeferredDialogs& messages, std::optional<FingerLibrary::SyncOutcome> outcome,
                    const QString& error, bool retry);
    void retrySync();
    bool enumerateLibrary();
    void showSyncFailure(const QString& text);
    void showElapsed();
    void showSkipped();
    void FormCloseQuery();

    FingerServices m_services;
    // The window's messages, shown over the window itself.
    std::unique_ptr<IDialogs> m_dialogs;
    FingerReaderSession m_reader;
    fingerui::TemplateCache m_cache;
    std::unique_ptr<BackgroundWork> m_work;
    std::unique_ptr<ITimer> m_elapsedTicker; // moves the elapsed time while the sync waits
    bool m_loading = false;
    std::unique_ptr<ITimer> m_syncRetry;
    std::chrono::milliseconds m_syncPause{0};
    QString m_syncFailure; // shown in the status bar while the sync fails
};

// Hands one stored template to the open verification window (through its instance).
void FingerVerLoadProc(int FPID, const QString& ATemplate);

// The window's single instance while it exists.
extern TForm_FingerVer* Form_FingerVer;

} // namespace shopshell
