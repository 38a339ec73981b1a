#include "UpdateWindows.h"

#include "common/NetworkFailure.h"
#include "common/TextHelpers.h"
#include "update/ModuleFiles.h"
#include "update/Signature.h"

#include <QCloseEvent>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <limits>

namespace shopshell {
namespace {

const QString kPackageName = kPackageFileName;
const QString kUpdaterName = kUpdaterFileName;

QString pathIn(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name;
}

void reportError(const UpdateServices& services, const QString& text)
{
    if (services.showError)
        services.showError(text);
    else
        services.dialogs->error(text, kCaptionInfo);
}

void reportInstallCheck(const UpdateServices& services, InstallCheck check, const QString& fileName,
                        const QString& failText)
{
    if (check == InstallCheck::BadKey)
        services.dialogs->error(badPublicKeyMessage(), kCaptionInfo);
    else if (check == InstallCheck::FileError)
        services.dialogs->error(fileNotSavedMessage(fileName), kCaptionInfo);
    else if (check != InstallCheck::Verified)
        services.dialogs->error(failText, kCaptionInfo);
}

} // namespace

// ---------------------------------------------------------------- TTransferWindow

TTransferWindow::TTransferWindow(const UpdateServices& services, const QString& caption,
                                 QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      m_services(services)
{
    if (m_services.dialogs) {
        m_dialogs = m_services.dialogs->over(this);
        m_services.dialogs = m_dialogs.get();
    }
    setWindowTitle(caption);
    setFixedSize(513, 117);
    setModal(true);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setGeometry(14, 27, 483, 33);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    // Room for a sentence that says what happened, beside "取消".
    LB_INFO = new QLabel(this);
    LB_INFO->setTextFormat(Qt::PlainText);
    LB_INFO->setGeometry(16, 64, 400, 48);
    LB_INFO->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    LB_INFO->setWordWrap(true);

    RzBitBtn3 = new QPushButton(QStringLiteral("取消"), this);
    RzBitBtn3->setGeometry(423, 70, 75, 34);
    RzBitBtn3->setAutoDefault(false);
    connect(RzBitBtn3, &QPushButton::clicked, this, &TTransferWindow::RzBitBtn3Click);

    Timer1 = m_services.clock->createTimer([this] { Timer1Timer(); });
    m_work = std::make_unique<BackgroundWork>(this);
}

TTransferWindow::~TTransferWindow()
{
    stopWorker();
}

bool TTransferWindow::startPending() const
{
    return Timer1 && Timer1->isActive();
}

bool TTransferWindow::idle() const
{
    return m_bStarted && !startPending() && !m_busy;
}

void TTransferWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!m_bStarted) {
        m_bStarted = true;
        Timer1->start(std::chrono::milliseconds(500), true);
    }
}

void TTransferWindow::Timer1Timer()
{
    Timer1->stop();
    doWork();
}

void TTransferWindow::requestStop()
{
    m_bStop = true;
    m_work->interrupt();
}

void TTransferWindow::RzBitBtn3Click()
{
    requestStop();
    askToClose();
}

void TTransferWindow::askToClose()
{
    QDialog::reject();
}

void TTransferWindow::closeEvent(QCloseEvent* event)
{
    requestStop();
    QDialog::closeEvent(event);
}

void TTransferWindow::reject()
{
    // Escape acts as "取消".
    RzBitBtn3Click();
}

void TTransferWindow::stopWorker()
{
    m_bStop = true;
    m_work->cancel();
}

void TTransferWindow::post(std::function<void()> call)
{
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void TTransferWindow::runOffThread(Work work, Done done)
{
    m_busy = true;
    const auto makeCancellable = m_services.makeCancellableHttpClient;
    const auto makePlain = m_services.makeHttpClient;
    const CancelFlag flag = m_work->cancelFlag();
    m_work->post(
        [this, flag, work = std::move(work), done, makeCancellable,
         makePlain]() -> BackgroundWork::Then {
            auto result = std::make_shared<WorkResult>();
            try {
                // The client lives and dies on the worker.
                const std::unique_ptr<IHttpClient> client =
                    makeCancellable ? makeCancellable(flag) : makePlain();
                work(*client);
            } catch (const HttpCancelled&) {
                result->cancelled = true;
            } catch (const std::exception& error) {
                // Said in words staff can act on; the transport's English stays here.
                result->failed = true;
                result->error = describeFailure(ServerRole::Download, error).text;
            }
            if (flag->load())
                result->cancelled = true;
            return [this, result, done] {
                m_busy = false;
                done(*result);
            };
        },
        [this, done](const QString& text) {
            m_busy = false;
            WorkResult result;
            result.failed = true;
            result.error = text;
            done(result);
        });
}

void TTransferWindow::showFailure(const QString& text)
{
    LB_INFO->setText(text);
    LB_INFO->setToolTip(text);
}

TransferLimits TTransferWindow::transferLimits() const
{
    TransferLimits limits;
    limits.freeSpace = m_services.freeSpace;
    return limits;
}

TransferHooks TTransferWindow::workerHooks(const QString& progressText, const QString& fileName,
                                           std::shared_ptr<LocalFileProblem> notCreated)
{
    TransferHooks hooks;
    // Set on the worker, read once its work has ended.
    hooks.notCreated = [notCreated](LocalFileProblem problem) { *notCreated = problem; };
    // The bar counts bytes while the total fits its int range, kilobytes beyond. A range of
    // 0..0 would make it a busy indicator, so an empty or undeclared total shows 0 of 1.
    // The label names the file and says how far it has come.
    const QString prefix = progressText + QLatin1Char(' ') + fileName;
    hooks.started = [this, prefix](qint64 total) {
        post([this, prefix, total] {
            LB_INFO->setText(prefix + QStringLiteral(" 0%"));
            m_progressTotal = total;
            m_progressScale = 1;
            while (total / m_progressScale > std::numeric_limits<int>::max())
                m_progressScale *= 1024;
            ProgressBar1->setRange(0, int(std::max<qint64>(1, total / m_progressScale)));
            ProgressBar1->setValue(0);
        });
    };
    hooks.progress = [this, prefix](qint64 position, qint64) {
        post([this, prefix, position] {
            ProgressBar1->setValue(int(position / m_progressScale));
            const qint64 percent = m_progressTotal > 0 ? position * 100 / m_progressTotal : 0;
            LB_INFO->setText(prefix + QStringLiteral(" %1%").arg(percent));
        });
    };
    const CancelFlag flag = m_work->cancelFlag();
    BackgroundWork* const work = m_work.get(); // outlives every job it runs
    hooks.stopRequested = [flag] { return flag->load(); };
    hooks.pause = [work](std::chrono::milliseconds ms) { work->pause(ms); };
    return hooks;
}

// ---------------------------------------------------------------- TForm_LoadModule

TForm_LoadModule::TForm_LoadModule(const UpdateServices& services, QWidget* parent)
    : TTransferWindow(services, QStringLiteral("模块安装"), parent)
{
}

TForm_LoadModule::~TForm_LoadModule()
{
    // The worker is gone before the files are looked at.
    stopWorker();
    // Whatever did not become a verified module (stopped, broken off by an error) goes.
    if (!m_strExeName.isEmpty())
        QFile::remove(pathIn(m_services.folder, m_strExeName) + kPartSuffix);
}

void TForm_LoadModule::DoLoadModule()
{
    LB_INFO->clear();
    // The download arrives under <name>.part and becomes <name> only complete and verified,
    // so the menu commands never find a half or unchecked module under the real name.
    const QString part = pathIn(m_services.folder, m_strExeName) + kPartSuffix;
    auto outcome = std::make_shared<TransferOutcome>(TransferOutcome::Stopped);
    auto check = std::make_shared<std::optional<InstallCheck>>();
    auto installed = std::make_shared<VerifiedFile>();
    auto notCreated = std::make_shared<LocalFileProblem>(LocalFileProblem::NotWritable);
    runOffThread(
        [=, this, url = m_strURL, folder = m_services.folder, name = m_strExeName,
         key = m_services.publicKeyHex, limits = transferLimits(),
         hooks = workerHooks(QStringLiteral("加载中..."), m_strExeName, notCreated)](
            IHttpClient& client) {
            *outcome = runRangedTransfer(client, url, part, hooks, limits);
            if (*outcome == TransferOutcome::Complete && !cancelRaised())
                *check = installVerified(client, url, folder, name, key, true, {}, installed.get());
        },
        [=, this](const WorkResult& result) {
            loadModuleDone(result, *outcome, *check, *installed, *notCreated);
        });
}

void TForm_LoadModule::loadModuleDone(const WorkResult& result, TransferOutcome outcome,
                                      std::optional<InstallCheck> check,
                                      const VerifiedFile& installed, LocalFileProblem notCreated)
{
    const QString target = pathIn(m_services.folder, m_strExeName);
    const QString part = target + kPartSuffix;
    if (m_bStop || result.cancelled) {
        QFile::remove(part);
        return;
    }
    if (result.failed) {
        // The window says what happened and waits for "取消"; nothing half-done stays.
        QFile::remove(part);
        showFailure(result.error);
        reportError(m_services, result.error);
        return;
    }
    if (outcome == TransferOutcome::FileNotCreated) {
        // The box says it failed; the window says why and what to do until "取消".
        showFailure(localFileText(notCreated, part));
        m_services.dialogs->error(QStringLiteral("加载失败!"), kCaptionInfo);
        return;
    }
    if (outcome != TransferOutcome::Complete || !check) {
        QFile::remove(part);
        showFailure(QStringLiteral("加载未完成，请重试。"));
        return;
    }
    if (*check == InstallCheck::Verified) {
        LB_INFO->setText(QStringLiteral("模块加载完成"));
        askToClose();
        // The bytes verified at the install, through the descriptor they were checked from.
        m_services.shell->open(installed);
    } else {
        reportInstallCheck(m_services, *check, m_strExeName, moduleUnverifiedMessage(m_strExeName));
        askToClose();
    }
}

// ---------------------------------------------------------------- TForm_Update

TForm_Update::TForm_Update(const UpdateServices& services, QWidget* parent)
    : TTransferWindow(services, QStringLiteral("在线升级程序"), parent)
{
}

TForm_Update::~TForm_Update()
{
    stopWorker();
    QFile::remove(pathIn(m_services.folder, kPackageName) + kPartSuffix);
}

QString packageManagedUpdateMessage(int latest)
{
    return QStringLiteral("发现新版本 %1。本机软件由系统的软件包管理器安装，"
                          "请联系管理员用软件包管理器升级（apt upgrade）。")
        .arg(latest);
}

QString updateQuestion(int latest)
{
    return QStringLiteral("发现新版本，点击是开始更新!（新版本：%1，本机版本：%2）")
        .arg(latest)
        .arg(AppVersion);
}

namespace {

// The version file: a number of a few digits. A longer answer is refused as it arrives.
constexpr qint64 kVersionFileMaxBytes = 64;
// A download server that does not answer ends the check after this long.
constexpr std::chrono::milliseconds kVersionCheckDeadline{20000};

// Fetches the version file with the check's headers, following no redirect (worker thread).
HttpResponse fetchVersionFile(IHttpClient& client, const QString& downloadServer)
{
    HttpRequest request;
    request.url = downloadServer + QStringLiteral("/download/xver.txt");
    request.headers = {
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Accept-Language", "zh-CN,zh;q=0.8"},
        {"Cache-Control", "no-cache"},
        {"Connection", "keep-alive"},
        {"Pragma", "no-cache"},
    };
    request.followRedirects = false;
    request.maxBodyBytes = kVersionFileMaxBytes;
    request.deadline = kVersionCheckDeadline;
    return client.send(request);
}

// Fetches the version file's signature (64 bytes); an empty text when there is none.
QByteArray fetchVersionSignature(IHttpClient& client, const QString& downloadServer)
{
    HttpRequest request;
    request.url =
        downloadServer + QStringLiteral("/download/") + kVersionFileName + kSignatureSuffix;
    request.maxBodyBytes = kSignatureBytes;
    request.deadline = kVersionCheckDeadline;
    try {
        const HttpResponse answer = client.send(request);
        if (answer.status >= 200 && answer.status <= 299)
            return answer.body;
    } catch (const HttpCancelled&) {
        throw;
    } catch (const HttpError&) {
    }
    return {};
}

} // namespace

void TForm_Update::DoUpdate()
{
    LB_INFO->setText(QStringLiteral("检查中..."));
    auto answer = std::make_shared<HttpResponse>();
    auto signature = std::make_shared<QByteArray>();
    runOffThread(
        [answer, signature, server = m_services.downloadServer](IHttpClient& client) {
            *answer = fetchVersionFile(client, server);
            if (answer->status >= 200 && answer->status <= 299 && !answer->body.isEmpty())
                *signature = fetchVersionSignature(client, server);
        },
        [this, answer, signature](const WorkResult& result) {
            versionAnswered(result, *answer, *signature);
        });
}

void TForm_Update::versionAnswered(const WorkResult& result, const HttpResponse& answer,
                                   const QByteArray& signature)
{
    if (m_bStop || result.cancelled)
        return;
    // No answer, or an error status: the window says so and waits for "取消".
    if (result.failed) {
        showFailure(result.error);
        return;
    }
    if (answer.status < 200 || answer.status > 299) {
        const HttpError status("", HttpFailure::Status, hostOf(m_services.downloadServer),
                               answer.status);
        showFailure(describeFailure(ServerRole::Download, status).text);
        return;
    }
    const QByteArray& body = answer.body;
    if (body.isEmpty()) {
        m_services.dialogs->information(QStringLiteral("检查失败。"), kCaptionInfo);
        askToClose();
        return;
    }
    LB_INFO->clear();
    if (!versionFileVerified(body, signature)) {
        askToClose();
        return;
    }
    int latest = 0;
    if (!parseVersionNumber(body, latest)) {
        // Not a number: the window says so and waits for "取消".
        showFailure(QStringLiteral("下载服务器的版本信息无法识别，请联系管理员。"));
        return;
    }
    m_latest = latest;
    if (latest <= AppVersion) {
        m_services.dialogs->information(QStringLiteral("您的软件是最新版本。"), kCaptionInfo);
        askToClose();
        return;
    }
    if (m_services.packageManaged) {
        // The binaries belong to the system: its package manager installs the new version.
        m_services.dialogs->information(packageManagedUpdateMessage(latest), kCaptionInfo);
        askToClose();
        return;
    }
    if (!m_bMustUpdate &&
        m_services.dialogs->question(updateQuestion(latest), IDialogs::Buttons::YesNo,
                                     kCaptionInfo) != IDialogs::Answer::Yes) {
        askToClose();
        return;
    }
    download();
}

bool TForm_Update::versionFileVerified(const QByteArray& body, const QByteArray& signature)
{
    // The version decides whether a package is installed: it counts only with the maker's
    // signature ("xver.txt.sig"), so whoever answers for the download server cannot make
    // an older signed package look new.
    const auto key = parsePublicKeyHex(m_services.publicKeyHex);
    if (!key) {
        m_services.dialogs->error(badPublicKeyMessage(), kCaptionInfo);
        return false;
    }
    if (!verifyDataSignature(body, kVersionFileName, signature, *key)) {
        m_services.dialogs->error(versionUnverifiedMessage(), kCaptionInfo);
        return false;
    }
    return true;
}

VerifiedFile TForm_Update::verifiedUpdater()
{
    // The updater is started with the program's rights: only with the maker's signature
    // beside it ("QUpdate.exe.sig", placed there by whoever installs the updater), and from
    // the descriptor it was checked through.
    VerifiedFile updater =
        openVerifiedFile(m_services.folder, kUpdaterName, m_services.publicKeyHex);
    if (!updater.isValid())
        m_services.dialogs->error(updaterUnverifiedMessage(), kCaptionInfo);
    return updater;
}

void TForm_Update::download()
{
    const QString url = m_services.downloadServer + QStringLiteral("/download/") + kPackageName;
    const QString part = pathIn(m_services.folder, kPackageName) + kPartSuffix;
    auto outcome = std::make_shared<TransferOutcome>(TransferOutcome::Stopped);
    auto check = std::make_shared<std::optional<InstallCheck>>();
    auto notCreated = std::make_shared<LocalFileProblem>(LocalFileProblem::NotWritable);
    runOffThread(
        [=, this, folder = m_services.folder, key = m_services.publicKeyHex,
         signedName = packageSignedName(m_latest), limits = transferLimits(),
         hooks = workerHooks(QStringLiteral("下载中..."), kPackageName, notCreated)](
            IHttpClient& client) {
            *outcome = runRangedTransfer(client, url, part, hooks, limits);
            // The package must be signed for the version the verified version file names.
            if (*outcome == TransferOutcome::Complete && !cancelRaised())
                *check = installVerified(client, url, folder, kPackageName, key, false, signedName);
        },
        [=, this](const WorkResult& result) {
            downloadDone(result, *outcome, *check, *notCreated);
        });
}

void TForm_Update::downloadDone(const WorkResult& result, TransferOutcome outcome,
                                std::optional<InstallCheck> check, LocalFileProblem notCreated)
{
    const QString part = pathIn(m_services.folder, kPackageName) + kPartSuffix;
    if (m_bStop || result.cancelled) {
        QFile::remove(part);
        return;
    }
    if (result.failed) {
        // No updater; the window says why and waits for "取消"; nothing half-done stays.
        QFile::remove(part);
        showFailure(QStringLiteral("下载失败：") + result.error);
        reportError(m_services, QStringLiteral("升级包下载失败：") + result.error);
        return;
    }
    if (outcome == TransferOutcome::FileNotCreated) {
        showFailure(localFileText(notCreated, part));
        m_services.dialogs->error(QStringLiteral("升级失败!"), kCaptionInfo);
        return;
    }
    if (outcome != TransferOutcome::Complete || !check) {
        QFile::remove(part);
        showFailure(QStringLiteral("下载未完成，请重试。"));
        return;
    }
    if (*check != InstallCheck::Verified) {
        reportInstallCheck(m_services, *check, kPackageName, packageUnverifiedMessage());
        askToClose();
        return;
    }
    LB_INFO->setText(QStringLiteral("下载文件完成"));
    askToClose();
    const VerifiedFile updater = verifiedUpdater();
    if (!updater.isValid())
        return;
    if (m_services.quitApplication)
        m_services.quitApplication();
    m_services.shell->startProgram(updater);
}

// ---------------------------------------------------------------- entry points

namespace {

// A key that cannot verify anything is said before anything is fetched, so nothing is
// downloaded only to be refused.
bool publicKeyUsable(const UpdateServices& services)
{
    if (parsePublicKeyHex(services.publicKeyHex))
        return true;
    services.dialogs->error(badPublicKeyMessage(), kCaptionInfo);
    return false;
}

} // namespace

void runUpdate(const UpdateServices& services, bool mustUpdate, QWidget* parent)
{
    if (!publicKeyUsable(services))
        return;
    TForm_Update window(services, parent);
    window.m_bMustUpdate = mustUpdate;
    window.exec();
}

void runModuleInstaller(const UpdateServices& services, const QString& path,
                        const QString& fileName, QWidget* parent)
{
    if (!publicKeyUsable(services))
        return;
    TForm_LoadModule window(services, parent);
    window.m_strURL = services.downloadServer + path + fileName;
    window.m_strExeName = fileName;
    window.exec();
}

void runOrInstallModule(const UpdateServices& services, const QString& fileName, QWidget* parent)
{
    const ModuleStart started = startModuleIfVerified(
        *services.shell, *services.dialogs, services.folder, fileName, services.publicKeyHex);
    if (started == ModuleStart::Absent)
        runModuleInstaller(services, QStringLiteral("/download/"), fileName, parent);
}

} // namespace shopshell
