#include "UpdateWindows.h"

#include "common/TextHelpers.h"
#include "update/ModuleFiles.h"
#include "update/Signature.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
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

    LB_INFO = new QLabel(this);
    LB_INFO->setTextFormat(Qt::PlainText);
    LB_INFO->setGeometry(16, 71, 281, 13);

    RzBitBtn3 = new QPushButton(QStringLiteral("取消"), this);
    RzBitBtn3->setGeometry(423, 70, 75, 34);
    RzBitBtn3->setAutoDefault(false);
    connect(RzBitBtn3, &QPushButton::clicked, this, &TTransferWindow::RzBitBtn3Click);

    Timer1 = m_services.clock->createTimer([this] { Timer1Timer(); });
}

TTransferWindow::~TTransferWindow() = default;

bool TTransferWindow::startPending() const
{
    return Timer1 && Timer1->isActive();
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

void TTransferWindow::RzBitBtn3Click()
{
    m_bStop = true;
    if (m_pauseLoop)
        m_pauseLoop->quit();
    askToClose();
}

void TTransferWindow::askToClose()
{
    QDialog::reject();
}

void TTransferWindow::closeEvent(QCloseEvent* event)
{
    m_bStop = true;
    if (m_pauseLoop)
        m_pauseLoop->quit();
    QDialog::closeEvent(event);
}

void TTransferWindow::reject()
{
    // Escape acts as "取消".
    RzBitBtn3Click();
}

void TTransferWindow::pauseFor(std::chrono::milliseconds ms)
{
    if (m_bStop)
        return;
    QEventLoop loop;
    auto timer = m_services.clock->createTimer([&loop] { loop.quit(); });
    timer->start(ms, true);
    m_pauseLoop = &loop;
    loop.exec();
    m_pauseLoop = nullptr;
}

TransferOutcome TTransferWindow::transfer(IHttpClient& client, const QString& url,
                                          const QString& target, const QString& progressText)
{
    TransferHooks hooks;
    // The bar counts bytes while the total fits its int range, kilobytes beyond. A range of
    // 0..0 would make it a busy indicator, so an empty or undeclared total shows 0 of 1.
    qint64 scale = 1;
    hooks.started = [&](qint64 total) {
        LB_INFO->setText(progressText);
        while (total / scale > std::numeric_limits<int>::max())
            scale *= 1024;
        ProgressBar1->setRange(0, int(std::max<qint64>(1, total / scale)));
        ProgressBar1->setValue(0);
    };
    hooks.progress = [&](qint64 position, qint64) {
        ProgressBar1->setValue(int(position / scale));
    };
    hooks.processEvents = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
    hooks.stopRequested = [this] { return m_bStop; };
    hooks.pause = [this](std::chrono::milliseconds ms) { pauseFor(ms); };
    return runRangedTransfer(client, url, target, hooks);
}

// ---------------------------------------------------------------- TForm_LoadModule

TForm_LoadModule::TForm_LoadModule(const UpdateServices& services, QWidget* parent)
    : TTransferWindow(services, QStringLiteral("模块安装"), parent)
{
}

TForm_LoadModule::~TForm_LoadModule()
{
    // Whatever did not become a verified module (stopped, broken off by an error) goes.
    if (!m_strExeName.isEmpty())
        QFile::remove(pathIn(m_services.folder, m_strExeName) + kPartSuffix);
}

void TForm_LoadModule::DoLoadModule()
{
    LB_INFO->clear();
    // The download arrives under <name>.part and becomes <name> only complete and verified,
    // so the menu commands never find a half or unchecked module under the real name.
    const QString target = pathIn(m_services.folder, m_strExeName);
    const QString part = target + kPartSuffix;

    auto client = m_services.makeHttpClient();
    try {
        const TransferOutcome outcome =
            transfer(*client, m_strURL, part, QStringLiteral("加载中..."));
        if (outcome == TransferOutcome::FileNotCreated) {
            client.reset();
            m_services.dialogs->error(QStringLiteral("加载失败!"), kCaptionInfo);
            return;
        }
        if (!m_bStop && outcome == TransferOutcome::Complete) {
            const InstallCheck check = installVerified(*client, m_strURL, m_services.folder,
                                                       m_strExeName, m_services.publicKeyHex, true);
            client.reset();
            if (check == InstallCheck::Verified) {
                LB_INFO->setText(QStringLiteral("模块加载完成"));
                askToClose();
                m_services.shell->open(target);
            } else {
                reportInstallCheck(m_services, check, m_strExeName,
                                   moduleUnverifiedMessage(m_strExeName));
                askToClose();
            }
            return;
        }
    } catch (const std::exception& error) {
        // Stalled: the window keeps its label and bar until "取消"; the .part goes then.
        client.reset();
        reportError(m_services, QString::fromStdString(error.what()));
        return;
    }
    client.reset();
    if (m_bStop)
        QFile::remove(part);
}

// ---------------------------------------------------------------- TForm_Update

TForm_Update::TForm_Update(const UpdateServices& services, QWidget* parent)
    : TTransferWindow(services, QStringLiteral("在线升级程序"), parent)
{
}

TForm_Update::~TForm_Update()
{
    QFile::remove(pathIn(m_services.folder, kPackageName) + kPartSuffix);
}

QString packageManagedUpdateMessage(int latest)
{
    return QStringLiteral("发现新版本 %1。本机软件由系统的软件包管理器安装，"
                          "请联系管理员用软件包管理器升级（apt upgrade）。")
        .arg(latest);
}

void TForm_Update::DoUpdate()
{
    LB_INFO->setText(QStringLiteral("检查中..."));
    QByteArray body;
    {
        auto client = m_services.makeHttpClient();
        const HttpHeaders headers{
            {"Content-Type", "application/x-www-form-urlencoded"},
            {"Accept-Language", "zh-CN,zh;q=0.8"},
            {"Cache-Control", "no-cache"},
            {"Connection", "keep-alive"},
            {"Pragma", "no-cache"},
        };
        try {
            const HttpResponse answer = client->get(
                m_services.downloadServer + QStringLiteral("/download/xver.txt"), headers, false);
            if (answer.status < 200 || answer.status > 299)
                return; // an error status: the window waits for "取消", label as it is
            body = answer.body;
        } catch (const HttpError&) {
            return; // no answer: the same
        }
    }
    if (body.isEmpty()) {
        m_services.dialogs->information(QStringLiteral("检查失败。"), kCaptionInfo);
        askToClose();
        return;
    }
    LB_INFO->clear();
    if (!versionFileVerified(body)) {
        askToClose();
        return;
    }
    int latest = 0;
    if (!parseVersionNumber(body, latest))
        return; // not a number: the window waits for "取消" with an empty label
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
    if (!m_bMustUpdate && m_services.dialogs->question(
                              QStringLiteral("发现新版本，点击是开始更新!"),
                              IDialogs::Buttons::YesNo, kCaptionInfo) != IDialogs::Answer::Yes) {
        askToClose();
        return;
    }
    download();
}

bool TForm_Update::versionFileVerified(const QByteArray& body)
{
    // The version decides whether a package is installed: it counts only with the maker's
    // signature ("xver.txt.sig"), so whoever answers for the download server cannot make
    // an older signed package look new.
    const auto key = parsePublicKeyHex(m_services.publicKeyHex);
    if (!key) {
        m_services.dialogs->error(badPublicKeyMessage(), kCaptionInfo);
        return false;
    }
    QByteArray signature;
    try {
        auto client = m_services.makeHttpClient();
        const HttpResponse answer =
            client->get(m_services.downloadServer + QStringLiteral("/download/") +
                        kVersionFileName + kSignatureSuffix);
        if (answer.status >= 200 && answer.status <= 299)
            signature = answer.body;
    } catch (const HttpError&) {
        signature.clear();
    }
    if (!verifyDataSignature(body, kVersionFileName, signature, *key)) {
        m_services.dialogs->error(versionUnverifiedMessage(), kCaptionInfo);
        return false;
    }
    return true;
}

bool TForm_Update::updaterVerified()
{
    // The updater is started with the program's rights: only with the maker's signature
    // beside it ("QUpdate.exe.sig", placed there by whoever installs the updater).
    if (fileVerified(m_services.folder, kUpdaterName, m_services.publicKeyHex))
        return true;
    m_services.dialogs->error(updaterUnverifiedMessage(), kCaptionInfo);
    return false;
}

void TForm_Update::download()
{
    const QString url = m_services.downloadServer + QStringLiteral("/download/") + kPackageName;
    const QString part = pathIn(m_services.folder, kPackageName) + kPartSuffix;
    auto client = m_services.makeHttpClient();
    try {
        const TransferOutcome outcome = transfer(*client, url, part, QStringLiteral("下载中..."));
        if (outcome == TransferOutcome::FileNotCreated) {
            client.reset();
            m_services.dialogs->error(QStringLiteral("升级失败!"), kCaptionInfo);
            return;
        }
        if (outcome != TransferOutcome::Complete || m_bStop) {
            client.reset();
            QFile::remove(part);
            return;
        }
        // The package must be signed for the version the verified version file names.
        const InstallCheck check =
            installVerified(*client, url, m_services.folder, kPackageName, m_services.publicKeyHex,
                            false, packageSignedName(m_latest));
        client.reset();
        if (check != InstallCheck::Verified) {
            reportInstallCheck(m_services, check, kPackageName, packageUnverifiedMessage());
            askToClose();
            return;
        }
    } catch (const std::exception&) {
        // Swallowed: the window keeps its label and bar until "取消"; no updater.
        return;
    }
    LB_INFO->setText(QStringLiteral("下载文件完成"));
    askToClose();
    if (!updaterVerified())
        return;
    if (m_services.quitApplication)
        m_services.quitApplication();
    m_services.shell->startProgram(pathIn(m_services.folder, kUpdaterName));
}

// ---------------------------------------------------------------- entry points

void runUpdate(const UpdateServices& services, bool mustUpdate, QWidget* parent)
{
    TForm_Update window(services, parent);
    window.m_bMustUpdate = mustUpdate;
    window.exec();
}

void runModuleInstaller(const UpdateServices& services, const QString& path,
                        const QString& fileName, QWidget* parent)
{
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
