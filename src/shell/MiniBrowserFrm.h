#pragma once

#include "bridge/PageBridge.h"

#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <functional>

#include <memory>

class QAction;
class QActionGroup;
class QFrame;
class QKeyEvent;
class QLabel;
class QMenu;
class QMovie;
class QPushButton;
class QSlider;
class QStackedLayout;
class QStatusBar;
class QToolButton;
class QWebEngineDownloadRequest;
class QWebEngineProfile;

namespace shopshell {

class BrowserView;
class ContextMenuModel;
class DownloadPanel;
class PageRecovery;
class ServerSwitch;
class IClock;
class IDialogs;
class ISaveDialog;
class ITimer;

// Local time as "yyyymmddhnszzz": four-digit year, two-digit month and day, hour, minute
// and second without a leading zero, three-digit milliseconds. Appended after "t=" to
// every address the shell builds so that no cached page is used.
QString timeStamp(const QDateTime& time);

// The folder of an address: everything up to and including the last "/" of its path, the
// query and fragment left out ("https://erp.example.com/app/" for
// "https://erp.example.com/app/login.html?v=1"; the server's root for an address without a
// path). A token handed over opens "index.html?v=1&t=…" there.
QString addressFolder(const QString& address);

// A text as a script string literal (double quotes, everything that could end or
// change the literal escaped), so outside text never changes what a script does.
QString jsStringLiteral(const QString& text);

// The script that replaces a page that failed to load: the picture (GIF bytes) when
// there is one, the red notice otherwise.
QString loadErrorScript(const QByteArray* gif);

// The page the window shows when its start could not complete (the server settings could
// not be read): the same notice as a failed load, followed by `detail` as plain text.
QString startErrorPage(const QByteArray* gif, const QString& detail);

// What is said when a scrambled server setting (`key`: SSK, UPP or UPP2) cannot be read:
// the scramble key SKEY is malformed, or the value itself is no scrambled text.
QString badScrambleKeyText();
QString undecodableSettingText(const QString& key);

// What is said once at start when ZOOM holds anything but a slider position (6 to 11);
// `percent` is the zoom used instead.
QString unknownZoomText(const QString& stored, int percent);

// Shown when the engine's render process ends before the first page has loaded: the
// sandboxed process could not start (most often: the system does not allow unprivileged
// user namespaces, which the engine's sandbox needs), so the window would stay blank.
QString renderProcessFailedText();

// Title of the product on the built-in servers.
inline const QString kProductTitle = QStringLiteral("星湖云智慧平台");

// The program's only top-level window: the browser, the choice of server and the
// navigation of the web application, the status bar. Page functions reach it through
// IPageHost.
class TMiniBrowserFrm : public QMainWindow, public IPageHost
{
    Q_OBJECT

public:
    // The device and service windows that page messages open. Each runs modally on the
    // main thread and returns when its window has closed; one left empty makes its
    // message do nothing (the page then gets its slot as it is).
    struct PageWindows
    {
        // LoadPic / VPic: true and the Base64 JPEG when the window closed with OK.
        std::function<bool(QString* base64)> photoCapture;
        std::function<bool(QString* base64)> faceCapture;
        // GetFinger: true and the template text on OK.
        std::function<bool(QString* templateText)> enrollFinger;
        // VFinger: true and the member id on OK.
        std::function<bool(const QString& token, QString* memberId)> verifyFinger;
        // VKQ: the punch clock (no result).
        std::function<void(const QString& token)> punchClock;
        // QUpdate: the update in must-update mode.
        std::function<void()> mustUpdate;
        // OpenCashBox.
        std::function<void()> openCashDrawer;
    };

    // What the settings menu, the remote-assistance button and pop-ups reach outside the
    // window. Each runs on the main thread; one left empty makes its command do nothing.
    struct MenuCommands
    {
        // "打印控件重新安装", "指纹仪驱动安装", "远程协助": starts the module of that file name
        // in the data folder when it is there and verified. False only when the file is
        // absent: the window then runs the installer. (A file that is there but does not
        // verify is not started; the hook tells the user, and returns true.)
        std::function<bool(const QString& fileName)> startModuleIfVerified;
        // The module installer, modally, for <download server> + path + fileName.
        std::function<void(const QString& path, const QString& fileName)> runModuleInstaller;
        // "检测更新": the update window without the must-update mode.
        std::function<void()> checkUpdate;
        // "IC卡设置": the card-making window.
        std::function<void()> openCardSettings;
        // "重打上一张小票": the last receipt again, to the same printer.
        std::function<void()> reprintLastReceipt;
        // The system's "open" of a web address (the user's default browser). Only http and
        // https addresses ever reach it.
        std::function<void(const QUrl& url)> openExternal;
        // "设备检测": the device check window.
        std::function<void()> deviceCheck;
        // "导出诊断信息": the check, then the diagnostics zip in the download folder.
        std::function<void()> exportDiagnostics;
        // Lines the about box adds below the two versions (the other versions, the data
        // folder).
        std::function<QString()> aboutDetails;
    };

    struct Deps
    {
        IDialogs& dialogs;
        IClock& clock;
        QWebEngineProfile* profile;
        // Command-line parameters after the program name; the first is a session token.
        QStringList args;
        PageWindows windows = {};
        MenuCommands commands = {};
        // The save dialog of downloads; without one every download is refused.
        ISaveDialog* saveDialog = nullptr;
        // The folder a download is first offered in; empty: the system's download
        // location (QStandardPaths::DownloadLocation).
        std::function<QString()> downloadLocation = {};
    };

    explicit TMiniBrowserFrm(const Deps& deps, QWidget* parent = nullptr);
    ~TMiniBrowserFrm() override;

    // IPageHost
    void handlePageMessage(int message) override;
    QStringList allowedOrigins() const override;
    void pageCallsInProgress(int count) override;

    // Menu commands "服务器1" and "服务器2".
    void N11Click();
    void N21Click();
    // The other commands of the settings menu and the remote-assistance button. Each
    // reports an error through the error display.
    void N1Click();        // "打印控件重新安装": print.exe
    void N6Click();        // "指纹仪驱动安装": fingersetup.exe
    void IC1Click();       // "IC卡设置"
    void N2Click();        // "本地指纹库清空"
    void N4Click();        // "检测更新"
    void N5Click();        // "关于软件"
    void N9Click();        // "重打上一张小票"
    void RzBitBtn2Click(); // "远程协助": SunloginClient.exe
    void N12Click();       // "设备检测"
    void N13Click();       // "导出诊断信息"
    void N14Click();       // "重新加载页面"

    // Loads the page again: the address it showed (never the error notice), or, while the
    // page does not answer, in a new render process. The context menu's "刷新" and
    // "重新加载页面" both do this.
    void reloadPage();

    // A later start of the program handed over its session token: the selected server's
    // start page is opened again ("loading.html", or the custom block's address) and, once
    // it has loaded, the token is stored and the index opened, as at a start with that
    // token.
    void openWithToken(const QString& token);

    BrowserView* browser() const { return CEFWindowParent1; }
    QString startUrl() const { return m_strNowURL; }
    QString serverUrl() const { return m_strSerURL; }
    bool switchPending() const;
    // Whether the loading picture is animating (it is until the browser covers it).
    bool loadingPictureRunning() const;

    // Set while a download runs; a failed load then leaves the page alone.
    void setDownloading(bool on);
    bool downloading() const;

    // How the page is brought back after its render process ended, while it does not answer
    // and after a failed load.
    PageRecovery& recovery() const { return *m_recovery; }

Q_SIGNALS:
    // After the shell has handled a main-frame load end (tests and the demo wait on it).
    void loadEndHandled(const QUrl& url);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void Timer1Timer();
    void Chromium1AfterCreated();
    void Chromium1LoadEnd(bool ok);
    // Whether the main frame shows a page loaded from exactly the origin of
    // `serverAddress` (the last load succeeded).
    bool currentPageIsServer(const QString& serverAddress) const;
    // Whether it shows a page of one of the configured servers.
    bool currentPageIsConfiguredServer() const;
    void Chromium1LoadError();
    void Chromium1LoadStarted(const QUrl& url);
    void Chromium1RenderProcessEnded(bool beforeFirstPage, int status, int exitCode);
    // The address to load again: the one the page shows, or, while a notice stands in for
    // the page, the one the notice replaced.
    QUrl rememberedAddress() const;
    void showRepeatedEndsNotice();
    void showUnresponsive(bool shown);
    void buildUnresponsivePanel();
    void switchServer(int n);
    void tokenHandOver();
    void storeTokenThenOpen(const QString& token, const QString& address);
    void guard(const std::function<void()>& work);
    // `scrambled` is the value of the settings key `key` (SSK, UPP, UPP2); a failure is
    // thrown with a text that names the key and what to do.
    QString decode(const QString& key, const QString& scrambled) const;
    // The error page of a start that could not complete (see startErrorPage).
    void showStartError();
    QString stamp() const;
    void buildLayout();
    void buildZoomPanel();
    void buildSettingsMenu();

    // Window controls (zoom, layout, context menu, keys, developer tools, pop-ups).
    void restoreZoom();
    void applyZoom(int position);
    void TrackBar1Change(int position);
    void RzButton2Click();
    void RzButton3Click();
    void RzButton4Click();
    void RBtn_ZoomClick();
    void RzBitBtn1Click();
    void FormResize();
    void Chromium1BeforeContextMenu(ContextMenuModel& model);
    void Chromium1PreKeyEvent(QKeyEvent* event, bool* handled);
    void Chromium1BeforePopup(const QUrl& target, bool byUserGesture);
    void devToolsShow();
    void devToolsHide();
    void runOrInstall(const QString& fileName);

    // A download the page asked for (the downloads panel takes it from there).
    void Chromium1BeforeDownload(QWebEngineDownloadRequest* item);

    // Handlers of the page messages, one per message (see handlePageMessage).
    void pageGetFinger();
    void pageVFinger();
    void pageLoadPic();
    void pageVPic();
    void pageVKQ();
    void pageGetSeri();
    void pageQUpdate();
    void pageCashBox();
    void pageGetToken();

    // The window's messages, shown over the window itself.
    std::unique_ptr<IDialogs> m_dialogs;
    PageWindows m_windows;
    MenuCommands m_commands;
    IClock& m_clock;
    QWebEngineProfile* m_profile;
    QStringList m_args;

    QString m_strURL1;
    QString m_strURL2;
    QString m_strSerURL;
    QString m_strNowURL;
    bool m_bLoad = false;
    bool m_lastLoadOk = false;
    bool m_bRenderFailShown = false; // the render-process message was shown
    bool FCanClose = false;
    bool FClosing = false;
    bool m_shown = false;
    // Why the creation stopped (empty: it completed); the window then shows the error page.
    QString m_strStartError;
    // The start error was said (once: the same refusal met again by a later step of the
    // start, such as the refused settings file read again, is not said a second time).
    bool m_bStartErrorSaid = false;
    QStringList m_origins;

    QStackedLayout* m_stack = nullptr;
    QLabel* IMG_Loading = nullptr;
    QMovie* m_loadingMovie = nullptr;
    BrowserView* CEFWindowParent1 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLabel* RzStatusPane1 = nullptr;
    QPushButton* RBtn_Zoom = nullptr;
    QToolButton* RzMenuButton1 = nullptr;
    QPushButton* RzBitBtn2 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* N1 = nullptr;
    QAction* N6 = nullptr;
    QAction* IC1 = nullptr;
    QAction* N2 = nullptr;
    QMenu* N7 = nullptr;
    QActionGroup* m_serverGroup = nullptr;
    QAction* N11 = nullptr;
    QAction* N21 = nullptr;
    QAction* N4 = nullptr;
    QAction* N5 = nullptr;
    QAction* N9 = nullptr;
    QAction* N12 = nullptr;
    QAction* N13 = nullptr;
    QAction* N14 = nullptr;
    // The bar shown while the page does not answer, with its reload button.
    QFrame* P_Hang = nullptr;
    QPushButton* BtnHangReload = nullptr;

    // Zoom panel.
    QFrame* P_ZOOM = nullptr;
    QSlider* TrackBar1 = nullptr;
    QPushButton* RzButton2 = nullptr;
    QPushButton* RzButton3 = nullptr;
    QPushButton* RzButton4 = nullptr;
    QPushButton* RzBitBtn1 = nullptr;

    // The move to the other server, from its menu command to the new server's index.
    std::unique_ptr<ServerSwitch> m_switch;
    // The downloads and their panel P_DownInfo.
    DownloadPanel* P_DownInfo = nullptr;
    std::unique_ptr<ITimer> Timer1;
    std::unique_ptr<PageRecovery> m_recovery;
    // Page function calls not yet answered.
    int m_pageCalls = 0;
    // The last address a main-frame load started for (not a notice of the window's).
    QUrl m_address;
    // The notice after repeated render process ends stands in for the page.
    bool m_repeatedEndsNotice = false;
};

} // namespace shopshell
