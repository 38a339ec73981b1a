#pragma once

#include "update/ModuleFiles.h"
#include "update/RangedTransfer.h"
#include "update/UpdateServices.h"

#include "common/BackgroundWork.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace shopshell {

// What the installer and the update window share: the 513 x 117 layout with progress bar,
// status label and "取消", the 500 ms start timer, the stop flag, and the BackgroundWork
// every network wait runs on. The window's own thread only paints and takes the results
// (queued calls); "取消" and the close box raise the work's cancel flag, which ends the
// request in flight and the pause between attempts at once.
class TTransferWindow : public QDialog
{
    Q_OBJECT
public:
    TTransferWindow(const UpdateServices& services, const QString& caption,
                    QWidget* parent = nullptr);
    ~TTransferWindow() override;

    bool m_bStop = false;

    QProgressBar* ProgressBar1 = nullptr;
    QLabel* LB_INFO = nullptr;
    QPushButton* RzBitBtn3 = nullptr; // "取消"

    // True while the start timer is waiting for its tick.
    bool startPending() const;
    // True once the work has started and nothing is in progress off the window's thread
    // (the outcome of the last step has been applied).
    bool idle() const;

protected:
    // Runs once, at the first tick of the start timer.
    virtual void doWork() = 0;

    // What a piece of work off the window's thread came to.
    struct WorkResult
    {
        bool failed = false;    // an exception ended it; `error` says why
        bool cancelled = false; // "取消" or the close box ended it
        QString error;
    };
    using Work = std::function<void(IHttpClient& client)>;
    using Done = std::function<void(const WorkResult& result)>;

    // Runs `work` on the worker thread with an HTTP client of its own, then `done` on the
    // window's thread. One piece of work at a time; `work` touches no widget (it reports
    // through post()). A window destroyed meanwhile never sees `done`.
    void runOffThread(Work work, Done done);
    // Hooks for a ranged transfer on the worker thread: label (the progress text, the file's
    // name and the percentage) and bar updated by queued calls, pauses that end at once on
    // "取消". Why a target could not be created goes to `notCreated`.
    TransferHooks workerHooks(const QString& progressText, const QString& fileName,
                              std::shared_ptr<LocalFileProblem> notCreated);
    // The limits of a transfer into the data folder (its free space as the services say).
    TransferLimits transferLimits() const;
    // Says in the window what happened (the window stays, closable by "取消").
    void showFailure(const QString& text);
    // Runs `call` on the window's thread (queued), from any thread.
    void post(std::function<void()> call);
    // Raises the stop and cancel flags and waits for the worker (it ends within tens of ms).
    void stopWorker();
    bool cancelRaised() const { return m_work->cancelled(); }

    // Asks the window to close (it closes once the running handler has returned).
    void askToClose();

    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

    // The services as given, with the dialogs bound to this window: its messages show
    // over it.
    UpdateServices m_services;

private:
    void RzBitBtn3Click();
    void Timer1Timer();
    void requestStop();

    std::unique_ptr<IDialogs> m_dialogs;
    std::unique_ptr<ITimer> Timer1;
    bool m_bStarted = false;
    bool m_busy = false;
    qint64 m_progressScale = 1;
    qint64 m_progressTotal = 0;
    // Last: its worker is gone before anything above it.
    std::unique_ptr<BackgroundWork> m_work;
};

// The module installer: fetches one module into the data folder and, once it is
// complete and its signature verifies, starts it.
class TForm_LoadModule final : public TTransferWindow
{
    Q_OBJECT
public:
    explicit TForm_LoadModule(const UpdateServices& services, QWidget* parent = nullptr);
    ~TForm_LoadModule() override;

    QString m_strURL;     // full address of the module
    QString m_strExeName; // file name, stored and started under it

protected:
    void doWork() override { DoLoadModule(); }

private:
    void DoLoadModule();
    void loadModuleDone(const WorkResult& result, TransferOutcome outcome,
                        std::optional<InstallCheck> check, const VerifiedFile& installed,
                        LocalFileProblem notCreated);
};

// The online update: checks the signed version file, fetches "update-xhz.zip", and once it
// is complete and verified for that version, and "QUpdate.exe" verifies too, asks the
// program to end and starts "QUpdate.exe".
class TForm_Update final : public TTransferWindow
{
    Q_OBJECT
public:
    explicit TForm_Update(const UpdateServices& services, QWidget* parent = nullptr);
    ~TForm_Update() override;

    bool m_bMustUpdate = false;

protected:
    void doWork() override { DoUpdate(); }

private:
    void DoUpdate();
    void versionAnswered(const WorkResult& result, const HttpResponse& answer,
                         const QByteArray& signature);
    void download();
    void downloadDone(const WorkResult& result, TransferOutcome outcome,
                      std::optional<InstallCheck> check, LocalFileProblem notCreated);
    // The version file's signature checks out (the user is told otherwise).
    bool versionFileVerified(const QByteArray& body, const QByteArray& signature);
    // "QUpdate.exe" in the data folder, open, when it carries a valid signature (the user
    // is told otherwise and the file is invalid).
    VerifiedFile verifiedUpdater();

    // The newer version the verified version file named.
    int m_latest = 0;
};

// What the online update tells the user of a packaged install when version `latest` is out.
QString packageManagedUpdateMessage(int latest);
// The question before an update to version `latest`: the fixed words, then the new version.
QString updateQuestion(int latest);

// The calls the main window makes.
//
// The online update, shown modally: mustUpdate true for the page's QUpdate (no question
// before downloading), false for the menu command "检测更新".
void runUpdate(const UpdateServices& services, bool mustUpdate, QWidget* parent = nullptr);

// The module installer, shown modally, for <downloadServer><path><fileName>; path is
// "/download/" for the menu commands.
void runModuleInstaller(const UpdateServices& services, const QString& path,
                        const QString& fileName, QWidget* parent = nullptr);

// The menu commands "打印控件重新安装", "指纹仪驱动安装" and the button "远程协助": start the
// module when it is present and verified (startModuleIfVerified in ModuleFiles.h); when it
// is absent, run the installer for "/download/" + fileName.
void runOrInstallModule(const UpdateServices& services, const QString& fileName,
                        QWidget* parent = nullptr);

} // namespace shopshell
