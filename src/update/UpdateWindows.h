#pragma once

#include "update/RangedTransfer.h"
#include "update/UpdateServices.h"

#include <QDialog>
#include <QString>

#include <memory>

class QEventLoop;
class QLabel;
class QProgressBar;
class QPushButton;

namespace shopshell {

// What the installer and the update window share: the 513 x 117 layout with progress bar,
// status label and "取消", the 500 ms start timer, the stop flag and the ranged transfer
// wired to the window (progress, pending events between chunks, "取消" between chunks).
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

protected:
    // Runs once, at the first tick of the start timer.
    virtual void doWork() = 0;

    // The ranged transfer with this window's label, bar and stop flag.
    TransferOutcome transfer(IHttpClient& client, const QString& url, const QString& target,
                             const QString& progressText);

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
    void pauseFor(std::chrono::milliseconds ms);

    std::unique_ptr<IDialogs> m_dialogs;
    std::unique_ptr<ITimer> Timer1;
    bool m_bStarted = false;
    QEventLoop* m_pauseLoop = nullptr;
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
    void download();
    // The version file's signature checks out (the user is told otherwise).
    bool versionFileVerified(const QByteArray& body);
    // "QUpdate.exe" beside the program carries a valid signature (the user is told
    // otherwise).
    bool updaterVerified();

    // The newer version the verified version file named.
    int m_latest = 0;
};

// What the online update tells the user of a packaged install when version `latest` is out.
QString packageManagedUpdateMessage(int latest);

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
