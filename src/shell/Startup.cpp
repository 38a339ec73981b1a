#include "Startup.h"

#include "BrowserEngine.h"
#include "MiniBrowserFrm.h"
#include "Platform.h"
#include "ProgramWindows.h"
#include "QtDialogs.h"
#include "ShellApplication.h"
#include "SingleInstance.h"
#include "Translations.h"
#include "bridge/PageBridge.h"
#include "cards/CardLibraries.h"
#include "common/AppDir.h"
#include "common/BackgroundWork.h"
#include "common/Clock.h"
#include "common/ProcessEnvironment.h"
#include "common/Settings.h"
#include "common/SupportLog.h"
#include "print/CupsPrinting.h"

#include <QFile>
#include <QIcon>
#include <QScreen>
#include <QWebEngineProfile>

#include <memory>
#include <vector>

namespace shopshell {
using namespace Qt::StringLiterals;

bool runStartupChecks(IPlatform& platform, IDialogs& dialogs, const QString& exeDir)
{
    const qint64 available = platform.freeBytesAvailable(exeDir);
    if (available < kMinFreeBytes) {
        dialogs.information(u"您的硬盘("_s + platform.volumeName(exeDir) +
                            u")空间不足,软件无法使用,请清理硬盘释放更多空间。"_s);
        return false;
    }
    if (platform.screenWidth() < kMinScreenWidth) {
        const auto answer = dialogs.question(u"您的屏幕分辨率过低，是否要自动调整？"_s,
                                             IDialogs::Buttons::OkCancel, kCaptionQuestion);
        if (answer == IDialogs::Answer::Ok)
            platform.changeDisplayMode(kOfferedWidth, kOfferedHeight);
    }
    return true;
}

void reportUnknownCardBackend(IDialogs& dialogs, const QString& settingsFile)
{
    const QString text = unknownCardBackendText(settingsFile);
    if (!text.isEmpty())
        dialogs.error(text, kCaptionInfo);
}

namespace {

// Keeps a maximised window maximised when its native window is made anew. The engine's view
// needs a window surface of another kind than a plain window's, so when it first draws, Qt
// replaces the window's native window: the window manager forgets the old one (and its
// maximised state) and would place the new one as a normal window, its frame above the
// screen's edge. The state the window had is asked for again once the new one is there.
class KeepMaximised final : public QObject
{
public:
    explicit KeepMaximised(QWidget* window) : QObject(window), m_window(window)
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window && event->type() == QEvent::WinIdChange &&
            m_window->windowState().testFlag(Qt::WindowMaximized)) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Qt may still count the window as maximised while the window manager
                    // has not been told so for the new native window: the state is set
                    // anew, which tells the window manager.
                    const Qt::WindowStates state = m_window->windowState();
                    m_window->setWindowState(state & ~Qt::WindowMaximized);
                    m_window->setWindowState(state | Qt::WindowMaximized);
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QWidget* m_window;
};

} // namespace

void showMainWindow(QWidget& window)
{
    // Where no window manager maximises (a bare X server), the window has the screen's work
    // area itself.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window.setGeometry(screen->availableGeometry());
    new KeepMaximised(&window);
    window.showMaximized();
}

int runShell(int argc, char** argv, const std::string& token, IPlatform& platform)
{
    Q_UNUSED(argc);
    // The only command-line input is the session token, taken out of the argument memory
    // by main; Qt and the engine are given the program name alone, so no token is ever
    // taken for one of their options.
    QStringList args;
    if (!token.empty())
        args.append(QString::fromLocal8Bit(token.c_str()));
    int qtArgc = 1;

    // 1. The page functions' scheme (the hook that serves every new page) and the scheme
    //    receipts are rendered from must be known before the application object exists;
    //    the engine's language and Qt's locale likewise (first: before any locale is made).
    prepareEngineLocale();
    registerPageScheme();
    registerReceiptScheme();

    // The data folder is the user's own (made 0700 at the first start of an installed
    // build); without it nothing could be kept safely. Made before Qt starts, so that Qt is
    // given the program's own runtime folder in it (when the session has none) before it
    // looks for one in the shared temporary folder.
    QString problem;
    const bool dataReady = prepareDataDir(&problem);
    if (dataReady)
        nameRuntimeFolderForQt();

    ShellApplication app(qtArgc, argv);
    // Qt's and the engine's own texts (message-box buttons, the save dialog, the page's
    // context menu) in Chinese, like everything else the counter shows.
    installChineseTranslations(app);
    QtDialogs dialogs;
    app.setErrorDialogs(&dialogs);

    if (!dataReady) {
        dialogs.error(problem, kCaptionInfo);
        return 0;
    }

    // One shell per data folder: a second start hands its token (or, without one, only the
    // request to come to the front) to the running window and ends.
    SingleInstance instance(dataDir());
    if (!instance.claim()) {
        if (!instance.problem().isEmpty())
            dialogs.error(instance.problem(), kCaptionInfo);
        else if (!instance.activateRunning(std::chrono::seconds(5),
                                           args.isEmpty() ? QString() : args.first()))
            dialogs.information(u"本软件已在运行，但没有响应，请稍后再试。"_s, kCaptionInfo);
        return 0;
    }

    // The support log of this data folder: only the running shell writes it.
    const supportlog::Session supportLog(dataDir(), settingsFile());

    // The program's own files in the data folder that it opens later: a link or FIFO in the
    // place of one is refused now, with its name, not in the middle of the work.
    const QString planted = ownPlacesProblem(dataDir());
    if (!planted.isEmpty()) {
        dialogs.error(planted, kCaptionInfo);
        return 0;
    }

    // 2.-3. Disk space and screen.
    if (!runStartupChecks(platform, dialogs, dataDir()))
        return 0;

    // The card readers: with the vendor backend their libraries are part of the program,
    // and without them it does not start and says which file is missing. The PC/SC backend
    // needs nothing at start.
    QString missingLibrary;
    try {
        reportUnknownCardBackend(dialogs, settingsFile());
        if (!loadCardReaders(settingsFile(), &missingLibrary)) {
            dialogs.error(cardLibraryMissingText(missingLibrary), kCaptionInfo);
            return 0;
        }
    } catch (const std::exception& e) {
        // The settings could not be read (a link or a FIFO in the file's place, say): the
        // message names the file.
        dialogs.error(QString::fromUtf8(e.what()), kCaptionInfo);
        return 0;
    }

    // 4.-5. The engine: without its files it cannot start; the program then ends
    //       without a message.
    if (!platform.engineFilesPresent())
        return 0;

    // 6. The icon beside the executable, when there is one.
    const QString icon = appFile(u"logo.ico"_s);
    if (QFile::exists(icon))
        QApplication::setWindowIcon(QIcon(icon));

    // 7. The main window and the message loop. What goes down goes in this order: the
    //    window with its pages, the profile (its page-function handler waits for a call
    //    still running on a worker, such as a printer list), then the services those calls
    //    use (printing, cash drawer), then the engine with the application object.
    int result = 0;
    {
        ProgramWindows programWindows(dialogs);
        std::unique_ptr<QWebEngineProfile> profile(createEngineProfile(dataDir(), nullptr));
        {
            QtSaveDialog saveDialog;
            TMiniBrowserFrm window({dialogs, systemClock(), profile.get(), args,
                                    programWindows.pageWindows(), programWindows.menuCommands(),
                                    &saveDialog});
            programWindows.setParent(&window);
            QObject::connect(&instance, &SingleInstance::tokenReceived, &window,
                             [&window, &dialogs](const QString& handed) {
                                 runGuarded(dialogs, [&] { window.openWithToken(handed); });
                             });
            QObject::connect(&instance, &SingleInstance::activationRequested, &window, [&window] {
                window.setWindowState((window.windowState() & ~Qt::WindowMinimized) |
                                      Qt::WindowActive);
                window.raise();
                window.activateWindow();
            });
            installPageBridge(profile.get(), &window, programWindows.pageDevices());
            dialogs.setParent(&window);
            saveDialog.setParent(&window);
            showMainWindow(window);
            // Requests that came while the program was starting (a box of the start open)
            // go to the window now that it exists; later ones as they arrive.
            instance.deliverRequests();
            result = QApplication::exec();
            dialogs.setParent(nullptr);
            saveDialog.setParent(nullptr);
            programWindows.setParent(nullptr);
        }
        // 8. The window (and its pages) are gone; the profile goes next, then the
        //    services, then the engine with the application object.
        profile.reset();
    }
    // 9. Exchanges nobody waits for any more (a print server's answer when the program
    //    quit during a print) end within their own time limits; the program waits for them.
    BackgroundWork::finishRetired();
    return result;
}

} // namespace shopshell
