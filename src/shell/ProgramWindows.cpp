/*
 * Builds the function hooks that the main window calls for page messages and menu commands. Each
 * hook captures this and reads m_parent and m_owned only when it runs, so a parent set after the
 * hooks were handed out still applies. The photo services, printing, cash-drawer port, shell open
 * and punch queue are made once in Owned and shared by the hooks. Finger, attendance and update
 * services are made again at every call. The hooks and the pointer from pageDevices point into
 * this object, so it must outlive whatever holds them.
 */
#include "ProgramWindows.h"

#include "attendance/AttendanceWindow.h"
#include "attendance/PunchQueue.h"
#include "cards/TForm_MKIC.h"
#include "check/Checks.h"
#include "check/DeviceCheckWindow.h"
#include "common/AppDir.h"
#include "finger/FingerWindows.h"
#include "photo/PhotoWindows.h"
#include "print/CupsPrinting.h"
#include "print/ReceiptPrinting.h"
#include "update/ModuleFiles.h"
#include "update/QtShellOpen.h"
#include "update/UpdateServices.h"
#include "update/UpdateWindows.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

namespace shopshell {

// Kept behind a unique_ptr so the header needs none of these types.
struct ProgramWindows::Owned
{
    explicit Owned(IDialogs& dialogs)
        : photo(systemPhotoServices(dialogs)), printing(dialogs), punches(makePunchQueue())
    {
    }

    PhotoServices photo;
    CupsPrinting printing;
    CupsCashDrawerPort drawer;
    QtShellOpen shellOpen;
    // Punches the backend has not taken yet, sent in the background while the program runs
    // (not only while the punch clock is open).
    std::unique_ptr<kq::PunchQueue> punches;
};

ProgramWindows::ProgramWindows(IDialogs& dialogs)
    : m_dialogs(dialogs), m_owned(std::make_unique<Owned>(dialogs))
{
}

ProgramWindows::~ProgramWindows() = default;

namespace {

// The update hands a verified package to the updater once the program has been asked to
// end; the request is queued so the running window finishes first.
void quitApplication()
{
    // Queued, so quit runs only after the current event, and the window that asked for it, have
    // finished.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

// What the device check of the running program looks at.
check::Options checkOptions()
{
    check::Options options;
    // Which build this is decides whether trust is taken only from the root.
    options.trustFromRootOnly = isInstalledBuild();
    options.dataFolder = dataDir();
    options.settingsFiles = check::settingsFiles();
    options.engineVersion = QString::fromLatin1(qWebEngineChromiumVersion());
    return options;
}

} // namespace

TMiniBrowserFrm::PageWindows ProgramWindows::pageWindows()
{
    TMiniBrowserFrm::PageWindows windows;
    // The captured image goes out through base64; the capture window's result is returned as it
    // is.
    windows.photoCapture = [this](QString* base64) {
        return runPhotoCapture(m_owned->photo, base64, m_parent);
    };
    windows.faceCapture = [this](QString* base64) {
        return runFaceCapture(m_owned->photo, base64, m_parent);
    };
    windows.enrollFinger = [this](QString* templateText) {
        // Services are made for this call with the current dialogs and parent; nothing is kept
        // between enrolments.
        return runEnrollment(defaultFingerServices(m_dialogs, {}, m_parent), templateText);
    };
    windows.verifyFinger = [this](const QString& token, QString* memberId) {
        return runVerification(defaultFingerServices(m_dialogs, {}, m_parent), token, memberId);
    };
    windows.punchClock = [this](const QString& token) {
        // The shared queue is passed as a raw pointer; Owned keeps it alive after the punch clock
        // closes, so its punches are still sent.
        runPunchClock(defaultAttendanceServices(m_dialogs, {}, m_parent, m_owned->punches.get()),
                      token);
    };
    windows.mustUpdate = [this] {
        // Passes true, where checkUpdate passes false; both hand over quitApplication so an update
        // can end the program.
        runUpdate(makeUpdateServices(m_dialogs, m_owned->shellOpen, quitApplication), true,
                  m_parent);
    };
    windows.openCashDrawer = [this] { OpenCashDrawer(m_owned->drawer, m_dialogs); };
    return windows;
}

TMiniBrowserFrm::MenuCommands ProgramWindows::menuCommands()
{
    TMiniBrowserFrm::MenuCommands commands;
    commands.startModuleIfVerified = [this](const QString& fileName) {
        // No quit callback here: starting a module never ends the program.
        const UpdateServices services = makeUpdateServices(m_dialogs, m_owned->shellOpen, {});
        // Any result other than Absent counts as handled.
        return startModuleIfVerified(m_owned->shellOpen, m_dialogs, services.folder, fileName,
                                     services.publicKeyHex) != ModuleStart::Absent;
    };
    commands.runModuleInstaller = [this](const QString& path, const QString& fileName) {
        runModuleInstaller(makeUpdateServices(m_dialogs, m_owned->shellOpen, {}), path, fileName,
                           m_parent);
    };
    commands.checkUpdate = [this] {
        runUpdate(makeUpdateServices(m_dialogs, m_owned->shellOpen, quitApplication), false,
                  m_parent);
    };
    commands.openCardSettings = [this] {
        // Made on the stack and run modally, so it is gone once exec returns.
        TForm_MKIC form(m_dialogs, m_parent);
        form.exec();
    };
    commands.reprintLastReceipt = [this] { m_owned->printing.ReprintLastReceipt(); };
    commands.openExternal = [](const QUrl& url) { openExternally(url); };
    commands.deviceCheck = [this] { runDeviceCheck(checkOptions(), m_parent); };
    commands.exportDiagnostics = [this] {
        runDiagnosticsExport(checkOptions(), m_dialogs, m_parent);
    };
    commands.aboutDetails = [] {
        QStringList lines;
        // Every entry except the program's own is listed, then the data folder, one per line: two
        // other entries make three lines.
        for (const auto& [name, version] : check::versions({}))
            if (name != QStringLiteral("ShopShell"))
                lines.append(name + u' ' + version);
        lines.append(QStringLiteral("数据文件夹 ") + dataDir());
        return lines.join(u'\n');
    };
    return commands;
}

PageDevices ProgramWindows::pageDevices()
{
    PageDevices devices;
    // Points into Owned, so it stays valid only while this object lives.
    devices.printing = &m_owned->printing;
    return devices;
}

} // namespace shopshell
