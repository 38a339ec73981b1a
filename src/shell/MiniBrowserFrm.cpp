#include "MiniBrowserFrm.h"

#include "BrowserEngine.h"
#include "DownloadPanel.h"
#include "PageRecovery.h"
#include "ServerSwitch.h"
#include "ShellApplication.h"
#include "WindowControls.h"
#include "bridge/PageSlots.h"
#include "common/AppDir.h"
#include "common/Clock.h"
#include "common/Dialogs.h"
#include "common/Profile.h"
#include "common/Settings.h"
#include "common/SupportLog.h"
#include "common/TextHelpers.h"

#include <QActionGroup>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMovie>
#include <QPushButton>
#include <QSlider>
#include <QStackedLayout>
#include <QStatusBar>
#include <QToolButton>
#include <QUrl>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>

#include <map>
#include <stdexcept>

namespace shopshell {
using namespace Qt::StringLiterals;

namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(300);

const QString kSystem = u"SYSTEM"_s;
const QString kTokenScriptStart = u"sessionStorage.setItem(\"token\","_s;
QString versionSuffix()
{
    return u"(Ver:"_s + QString::number(AppVersion) + u')';
}

// The origin as a page's script sees it in location.origin: default ports left out, an
// IPv6 host in brackets.
QString scriptOrigin(const QUrl& url)
{
    QUrl origin(pageOrigin(url));
    if (!origin.isValid() || origin.host().isEmpty())
        return {};
    const QString scheme = origin.scheme();
    if ((scheme == u"http"_s && origin.port() == 80) ||
        (scheme == u"https"_s && origin.port() == 443))
        origin.setPort(-1);
    return origin.toString(QUrl::FullyEncoded);
}

} // namespace

QString timeStamp(const QDateTime& time)
{
    const QDate d = time.date();
    const QTime t = time.time();
    return QString::number(d.year()).rightJustified(4, u'0') +
           QString::number(d.month()).rightJustified(2, u'0') +
           QString::number(d.day()).rightJustified(2, u'0') + QString::number(t.hour()) +
           QString::number(t.minute()) + QString::number(t.second()) +
           QString::number(t.msec()).rightJustified(3, u'0');
}

QString jsStringLiteral(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'"':
            out += u"\\\""_s;
            break;
        case u'\\':
            out += u"\\\\"_s;
            break;
        case u'\n':
            out += u"\\n"_s;
            break;
        case u'\r':
            out += u"\\r"_s;
            break;
        default:
            // Other control characters, the line and paragraph separators and "<" (so
            // no "</script>" can appear) as \uXXXX.
            if (u < 0x20 || u == 0x2028 || u == 0x2029 || u == u'<')
                out += u"\\u"_s + QString::number(u, 16).rightJustified(4, u'0');
            else
                out += c;
        }
    }
    out += u'"';
    return out;
}

QString renderProcessFailedText()
{
    return u"浏览器内核的页面进程未能运行，页面无法显示。\n"
           u"浏览器的沙箱需要系统允许普通用户创建用户命名空间（user namespaces），"
           u"请联系管理员检查系统设置后重新启动本软件。"_s;
}

namespace {

// The body of the error notice: the picture when there is one, the red text otherwise.
QString errorNoticeMarkup(const QByteArray* gif)
{
    if (gif) {
        // The data address names the picture's own type; with any other type the
        // picture would not show.
        return u"<br/><br/><br/><br/><p style=\"text-align: center;\"><img alt=\"\" "
               u"src=\"data:image/gif;base64,"_s +
               QString::fromLatin1(gif->toBase64()) + u"\"></p>"_s;
    }
    return u"<br/><br/><br/><br/><p style=\"text-align: "
           u"center;font-size:18px;color:#ec0505\">请检查网络是否畅通？</p>"_s;
}

} // namespace

QString loadErrorScript(const QByteArray* gif)
{
    return u"document.body.innerHTML='"_s + errorNoticeMarkup(gif) + u"'"_s;
}

QString startErrorPage(const QByteArray* gif, const QString& detail)
{
    QString text = detail.toHtmlEscaped();
    text.replace(u'\n', u"<br/>"_s);
    return u"<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"_s +
           errorNoticeMarkup(gif) +
           u"<p style=\"text-align: center;font-size:16px;color:#333333\">"_s + text +
           u"</p></body></html>"_s;
}

QString badScrambleKeyText()
{
    return u"设置文件中的 SKEY 不是16位十六进制数字，无法读出服务器设置，软件暂时无法使用。\n"
           u"请联系管理员用 shopshell-config 重新写入 SKEY（或删除它以使用内置密钥），"
           u"然后重新启动本软件。"_s;
}

QString undecodableSettingText(const QString& key)
{
    return u"设置文件中的 %1 无法解开（不是加密后的十六进制文本），无法读出服务器设置，"
           u"软件暂时无法使用。\n请联系管理员用 shopshell-config 重新写入 %1，"
           u"然后重新启动本软件。"_s.arg(key);
}

QString addressFolder(const QString& address)
{
    QString rest = address;
    for (const QChar cut : {u'?', u'#'}) {
        const qsizetype end = rest.indexOf(cut);
        if (end >= 0)
            rest.truncate(end);
    }
    const qsizetype scheme = rest.indexOf(u"://"_s);
    const qsizetype path = rest.indexOf(u'/', scheme < 0 ? 0 : scheme + 3);
    if (path < 0)
        return rest + u'/';
    return rest.left(rest.lastIndexOf(u'/') + 1);
}

QString unknownZoomText(const QString& stored, int percent)
{
    return u"设置文件中的 ZOOM=%1 无法识别（应为6到11之间的整数），页面按%2%显示。"_s.arg(stored)
        .arg(percent);
}

TMiniBrowserFrm::TMiniBrowserFrm(const Deps& deps, QWidget* parent)
    : QMainWindow(parent), m_dialogs(deps.dialogs.over(this)), m_windows(deps.windows),
      m_commands(deps.commands), m_clock(deps.clock), m_profile(deps.profile), m_args(deps.args)
{
    buildLayout();
    m_switch = std::make_unique<ServerSwitch>(ServerSwitch::Browser{
        .load = [this](const QUrl& address) { CEFWindowParent1->loadUrl(address); },
        .execute = [this](const QString& script) { CEFWindowParent1->executeScript(script); },
        .storeTokenThenOpen =
            [this](const QString& token, const QString& address) {
                storeTokenThenOpen(token, address);
            },
        .showsServer = [this](const QString& address) { return currentPageIsServer(address); },
        .showsConfiguredServer = [this] { return currentPageIsConfiguredServer(); },
        .token = [] { return g_strToken; },
        .stamp = [this] { return stamp(); },
    });
    P_DownInfo = new DownloadPanel(
        {.dialogs = *m_dialogs,
         .saveDialog = deps.saveDialog,
         .downloadLocation = deps.downloadLocation,
         .showStatus = [this](const QString& text) { RzStatusPane1->setText(text); },
         .setPageEnabled = [this](bool enabled) { CEFWindowParent1->setEnabled(enabled); },
         .guard = [this](const std::function<void()>& work) { guard(work); }},
        this);
    Timer1 = m_clock.createTimer([this] { guard([this] { Timer1Timer(); }); });
    m_recovery = std::make_unique<PageRecovery>(
        m_clock,
        PageRecovery::Page{
            .load = [this](const QUrl& address) { CEFWindowParent1->loadUrl(address); },
            .ping = [this](std::function<void()> answered) { CEFWindowParent1->ping(answered); },
            .busy = [this] { return m_pageCalls > 0 || CEFWindowParent1->scriptDialogOpen(); },
            .endRenderProcess = [this] { CEFWindowParent1->endRenderProcess(); },
            .showRepeatedEndsNotice = [this] { showRepeatedEndsNotice(); },
            .showUnresponsive = [this](bool shown) { showUnresponsive(shown); },
        });
    CEFWindowParent1->setReloadHandler([this] { reloadPage(); });
    guard([this] {
        try {
            FormCreate();
        } catch (const std::exception& e) {
            // Shown by the error display; the window then shows the error page. Without a
            // caption the window manager would show the program's file name.
            m_strStartError = QString::fromUtf8(e.what());
            if (windowTitle().isEmpty())
                setWindowTitle(kProductTitle);
            throw;
        }
    });
    guard([this] { restoreZoom(); });
}

TMiniBrowserFrm::~TMiniBrowserFrm() = default;

void TMiniBrowserFrm::buildLayout()
{
    resize(1084, 715);
    setFont(QFont(u"Tahoma"_s, 8));
    setStyleSheet(u"TMiniBrowserFrm { background: white; }"_s);
    setObjectName(u"MiniBrowserFrm"_s);

    auto* client = new QWidget(this);
    client->setAutoFillBackground(true);
    QPalette pal = client->palette();
    pal.setColor(QPalette::Window, Qt::white);
    client->setPalette(pal);
    m_stack = new QStackedLayout(client);
    m_stack->setContentsMargins(0, 0, 0, 0);

    IMG_Loading = new QLabel(client);
    IMG_Loading->setObjectName(u"IMG_Loading"_s);
    IMG_Loading->setAlignment(Qt::AlignCenter);
    m_loadingMovie = new QMovie(u":/shell/loading.gif"_s, QByteArray(), IMG_Loading);
    IMG_Loading->setMovie(m_loadingMovie);
    m_stack->addWidget(IMG_Loading);

    CEFWindowParent1 = new BrowserView(m_profile, client);
    CEFWindowParent1->setObjectName(u"CEFWindowParent1"_s);
    m_stack->addWidget(CEFWindowParent1);
    m_stack->setCurrentWidget(IMG_Loading);
    setCentralWidget(client);

    connect(CEFWindowParent1, &BrowserView::afterCreated, this,
            [this] { guard([this] { Chromium1AfterCreated(); }); });
    connect(CEFWindowParent1, &BrowserView::loadEnd, this, [this](const QUrl& url, bool ok) {
        guard([this, ok] { Chromium1LoadEnd(ok); });
        Q_EMIT loadEndHandled(url);
    });
    connect(CEFWindowParent1, &BrowserView::loadStarted, this,
            [this](const QUrl& url) { guard([this, &url] { Chromium1LoadStarted(url); }); });
    connect(CEFWindowParent1, &BrowserView::loadError, this,
            [this](const QUrl& url, int, const QString&, bool retryable) {
                guard([this] { Chromium1LoadError(); });
                // A load that failed because a download took it over is no failure.
                m_recovery->loadFailed(url, retryable && !P_DownInfo->running());
            });
    connect(CEFWindowParent1, &BrowserView::loadError, this,
            [](const QUrl& url, int errorCode, const QString& errorText) {
                supportlog::pageLoadFailed(url, errorCode, errorText);
            });
    // Outside the engine's notification: the reload may make a new render process.
    connect(
        CEFWindowParent1, &BrowserView::renderProcessEnded, this,
        [this](bool beforeFirstPage, int status, int exitCode) {
            guard([&] { Chromium1RenderProcessEnded(beforeFirstPage, status, exitCode); });
        },
        Qt::QueuedConnection);

    // Status bar: the text pane at the left; at the right, from the edge inwards, the
    // zoom button, the settings menu and remote assistance.
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(u"StatusBar1"_s);
    StatusBar1->setFixedHeight(25);
    StatusBar1->setSizeGripEnabled(false);
    // The text pane shows the download texts only: the window shows no loading texts.
    RzStatusPane1 = new QLabel(StatusBar1);
    RzStatusPane1->setTextFormat(Qt::PlainText);
    RzStatusPane1->setObjectName(u"RzStatusPane1"_s);
    RzStatusPane1->setFixedWidth(673);
    StatusBar1->addWidget(RzStatusPane1);

    RzBitBtn2 = new QPushButton(u"远程协助"_s, StatusBar1);
    RzBitBtn2->setObjectName(u"RzBitBtn2"_s);
    RzBitBtn2->setFlat(true);

    buildSettingsMenu();

    RzMenuButton1 = new QToolButton(StatusBar1);
    RzMenuButton1->setObjectName(u"RzMenuButton1"_s);
    RzMenuButton1->setText(u"设置"_s);
    RzMenuButton1->setMenu(PopupMenu1);
    RzMenuButton1->setPopupMode(QToolButton::InstantPopup);
    RzMenuButton1->setAutoRaise(true);

    RBtn_Zoom = new QPushButton(u"显示 100%"_s, StatusBar1);
    RBtn_Zoom->setObjectName(u"RBtn_Zoom"_s);
    RBtn_Zoom->setFlat(true);
    RBtn_Zoom->setToolTip(u"调整页面显示比例"_s);
    RBtn_Zoom->setStyleSheet(u"color: green;"_s);

    StatusBar1->addPermanentWidget(RzBitBtn2);
    StatusBar1->addPermanentWidget(RzMenuButton1);
    StatusBar1->addPermanentWidget(RBtn_Zoom);
    setStatusBar(StatusBar1);
    connect(RzBitBtn2, &QPushButton::clicked, this, [this] { RzBitBtn2Click(); });
    connect(RBtn_Zoom, &QPushButton::clicked, this,
            [this] { guard([this] { RBtn_ZoomClick(); }); });

    // The browser's notices that the window controls handle.
    connect(CEFWindowParent1, &BrowserView::beforeContextMenu, this,
            [this](ContextMenuModel& model) {
                guard([this, &model] { Chromium1BeforeContextMenu(model); });
            });
    connect(CEFWindowParent1, &BrowserView::preKeyEvent, this,
            [this](QKeyEvent* event, bool* handled) {
                guard([this, event, handled] { Chromium1PreKeyEvent(event, handled); });
            });
    connect(
        CEFWindowParent1, &BrowserView::popupRequested, this,
        [this](const QUrl& target, bool byUserGesture) {
            guard([this, &target, byUserGesture] { Chromium1BeforePopup(target, byUserGesture); });
        });
    connect(CEFWindowParent1, &BrowserView::downloadRequested, this,
            [this](QWebEngineDownloadRequest* item) {
                guard([this, item] { Chromium1BeforeDownload(item); });
            });

    // The floating panels lie over the client area.
    buildZoomPanel();
    buildUnresponsivePanel();
}

void TMiniBrowserFrm::buildUnresponsivePanel()
{
    // Not a message box: the page may still come back with what staff typed, and a modal
    // box would keep them from it.
    P_Hang = new QFrame(this);
    P_Hang->setObjectName(u"P_Hang"_s);
    P_Hang->setFrameShape(QFrame::Box);
    P_Hang->setAutoFillBackground(true);
    QPalette pal = P_Hang->palette();
    pal.setColor(QPalette::Window, QColor(0xff, 0xf4, 0xce));
    P_Hang->setPalette(pal);
    auto* layout = new QHBoxLayout(P_Hang);
    layout->setContentsMargins(12, 6, 12, 6);
    auto* text = new QLabel(u"页面无响应"_s, P_Hang);
    text->setObjectName(u"LblHang"_s);
    text->setStyleSheet(u"color: #c00000; font-size: 14px;"_s);
    BtnHangReload = new QPushButton(u"重新加载"_s, P_Hang);
    BtnHangReload->setObjectName(u"BtnHangReload"_s);
    layout->addWidget(text);
    layout->addSpacing(16);
    layout->addWidget(BtnHangReload);
    P_Hang->hide();
    connect(BtnHangReload, &QPushButton::clicked, this,
            [this] { guard([this] { m_recovery->endUnresponsivePage(); }); });
}

void TMiniBrowserFrm::showUnresponsive(bool shown)
{
    if (shown) {
        P_Hang->adjustSize();
        P_Hang->move((width() - P_Hang->width()) / 2, 8);
        P_Hang->raise();
    }
    P_Hang->setVisible(shown);
}

void TMiniBrowserFrm::guard(const std::function<void()>& work)
{
    runGuarded(*m_dialogs, [this, &work] {
        try {
            work();
        } catch (const std::exception& e) {
            // What stopped the start is said once; the error page then says it too.
            if (!m_strStartError.isEmpty() && QString::fromUtf8(e.what()) == m_strStartError) {
                if (m_bStartErrorSaid)
                    return;
                m_bStartErrorSaid = true;
            }
            throw;
        }
    });
}

QString TMiniBrowserFrm::decode(const QString& key, const QString& scrambled) const
{
    QByteArray scrambleKey;
    try {
        scrambleKey = settingsScrambleKey();
    } catch (const ConversionError&) {
        throw std::runtime_error(badScrambleKeyText().toStdString());
    }
    try {
        return fromAnsi(UnscrambleHex(toAnsi(scrambled), scrambleKey));
    } catch (const ConversionError&) {
        throw std::runtime_error(undecodableSettingText(key).toStdString());
    }
}

QString TMiniBrowserFrm::stamp() const
{
    return timeStamp(m_clock.now());
}

bool TMiniBrowserFrm::loadingPictureRunning() const
{
    return m_loadingMovie->state() == QMovie::Running;
}

void TMiniBrowserFrm::FormCreate()
{
    const Hosts hosts = ReadHosts();
    m_strURL1 = hosts.web1;
    m_strURL2 = hosts.web2;
    m_bLoad = false;
    m_switch->cancel();
    P_DownInfo->setRunning(false);
    m_loadingMovie->start();

    // The server block is the shop's (admin settings); the server last chosen is the user's.
    const QStringList v = profile::readMany(settingsFile(), kSystem,
                                            {{u"SSK"_s, {}}, {u"UPP"_s, {}}, {u"UPP2"_s, {}}});
    const QString& ssk = v[0];
    const QString& upp = v[1];
    const QString& upp2 = v[2];
    const QString sck = profile::read(userSettingsFile(), kSystem, u"SCK"_s, u"1"_s);

    // The page functions answer only the two configured servers. An address that does not
    // decode simply adds no origin.
    m_origins.clear();
    for (const QString& address :
         ssk.isEmpty() ? QStringList{m_strURL1, m_strURL2} : QStringList{upp, upp2}) {
        try {
            const QString origin =
                pageOrigin(QUrl(ssk.isEmpty() ? address : decode(QString(), address)));
            if (!origin.isEmpty() && !m_origins.contains(origin))
                m_origins.append(origin);
        } catch (const std::exception&) {
        }
    }

    QString caption;
    if (!ssk.isEmpty()) {
        caption = decode(u"SSK"_s, ssk) + u"(Ser:"_s + sck + u')';
        setWindowTitle(caption);
        N4->setVisible(false);
        if (sck == u"1"_s) {
            m_strSerURL = decode(u"UPP"_s, upp);
            N11->setChecked(true);
        } else {
            m_strSerURL = decode(u"UPP2"_s, upp2);
            N21->setChecked(true);
        }
        m_strNowURL = m_strSerURL + u"&t="_s + stamp();
    } else {
        caption = kProductTitle + u"(Ser:"_s + sck + u')';
        setWindowTitle(caption);
        N4->setVisible(true);
        if (sck == u"1"_s) {
            m_strSerURL = m_strURL1;
            N11->setChecked(true);
        } else {
            m_strSerURL = m_strURL2;
            N21->setChecked(true);
        }
        if (!m_args.isEmpty())
            m_strNowURL = m_strSerURL + u"loading.html"_s;
        else
            m_strNowURL = m_strSerURL + u"login.html?v=1&dk=1&t="_s + stamp();
    }
    FCanClose = true;
    FClosing = true;
    setWindowTitle(caption + versionSuffix());
}

void TMiniBrowserFrm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        guard([this] { FormShow(); });
    }
}

void TMiniBrowserFrm::FormShow()
{
    CEFWindowParent1->applyWebRtcPolicy();
    if (!CEFWindowParent1->createBrowser(QUrl(m_strNowURL)))
        Timer1->start(kRetryInterval, true);
}

void TMiniBrowserFrm::Timer1Timer()
{
    Timer1->stop();
    if (!CEFWindowParent1->createBrowser(QUrl(m_strNowURL)) && !CEFWindowParent1->isInitialised())
        Timer1->start(kRetryInterval, true);
}

void TMiniBrowserFrm::Chromium1AfterCreated()
{
    m_stack->setCurrentWidget(CEFWindowParent1);
    m_loadingMovie->stop();
    // The zoom chosen before the browser existed (the one restored at start).
    CEFWindowParent1->setZoomPercent(zoomPercentForPosition(TrackBar1->value()));
    // A start that stopped has no address to open: the error page says why, instead of
    // an empty white window.
    if (!m_strStartError.isEmpty())
        showStartError();
}

void TMiniBrowserFrm::showStartError()
{
    QWebEnginePage* page = CEFWindowParent1->page();
    if (!page)
        return;
    QFile picture(appFile(u"Error.gif"_s));
    if (picture.exists() && picture.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = picture.readAll();
        page->setHtml(startErrorPage(&bytes, m_strStartError));
    } else {
        page->setHtml(startErrorPage(nullptr, m_strStartError));
    }
}

bool TMiniBrowserFrm::currentPageIsServer(const QString& serverAddress) const
{
    const QString target = pageOrigin(QUrl(serverAddress));
    return m_lastLoadOk && !target.isEmpty() &&
           pageOrigin(CEFWindowParent1->currentUrl()) == target;
}

bool TMiniBrowserFrm::currentPageIsConfiguredServer() const
{
    return m_lastLoadOk && m_origins.contains(pageOrigin(CEFWindowParent1->currentUrl()));
}

void TMiniBrowserFrm::storeTokenThenOpen(const QString& token, const QString& address)
{
    // The token goes only to the server it belongs to: the main frame must have loaded
    // from exactly the origin of `address`, checked here and again by the script itself
    // (the page may have moved on before the script runs; a foreign page or the engine's
    // error page never gets it). The token is outside input: it goes into the script as a
    // string literal only. The next page is opened once the script has run.
    const QUrl next(address);
    if (!currentPageIsServer(address)) {
        CEFWindowParent1->loadUrl(next);
        return;
    }
    QPointer<BrowserView> browser = CEFWindowParent1;
    const QString script = u"if (location.origin === "_s + jsStringLiteral(scriptOrigin(next)) +
                           u") "_s + kTokenScriptStart + jsStringLiteral(token) + u");"_s;
    CEFWindowParent1->runScript(script, [browser, next](const QVariant&) {
        if (browser)
            browser->loadUrl(next);
    });
}

void TMiniBrowserFrm::Chromium1LoadEnd(bool ok)
{
    m_lastLoadOk = ok;
    if (ok) {
        m_recovery->loadSucceeded();
        m_recovery->startWatching();
    }
    // The error page of a start that stopped: there is no server to go on to.
    if (!m_strStartError.isEmpty())
        return;
    // The notice that stands in for a page that ended too often opens nothing.
    if (m_repeatedEndsNotice)
        return;
    if (m_switch->loadEnded())
        return;
    if (!m_bLoad) {
        // A start page that failed keeps its token: the load is tried again, and the token
        // goes to the server's page once it has loaded.
        if (!ok)
            return;
        m_bLoad = true;
        // The index in the folder of the server's start address: with the shop's own start
        // addresses (a whole page address with its query) that is the page's folder.
        if (!m_args.isEmpty())
            storeTokenThenOpen(m_args.first(),
                               addressFolder(m_strSerURL) + u"index.html?v=1&t="_s + stamp());
    }
}

void TMiniBrowserFrm::openWithToken(const QString& token)
{
    // A start that stopped has no server to open.
    if (token.isEmpty() || !m_strStartError.isEmpty())
        return;
    m_args = QStringList{token};
    m_bLoad = false;
    const QString ssk = profile::read(settingsFile(), kSystem, u"SSK"_s, {});
    const QString start = ssk.isEmpty() ? QString(m_strSerURL + u"loading.html"_s)
                                        : QString(m_strSerURL + u"&t="_s + stamp());
    CEFWindowParent1->loadUrl(QUrl(start));
}

void TMiniBrowserFrm::Chromium1LoadStarted(const QUrl& url)
{
    // The window's own notice has an address of its own, never one to load again.
    if (url.scheme() != u"data"_s) {
        m_address = url;
        m_repeatedEndsNotice = false;
    }
    m_recovery->loadStarted(url);
}

QUrl TMiniBrowserFrm::rememberedAddress() const
{
    const QUrl shown = CEFWindowParent1->currentUrl();
    if (m_repeatedEndsNotice || !shown.isValid() || shown.isEmpty() ||
        shown.scheme() == u"data"_s || shown.scheme() == u"about"_s)
        return m_address.isEmpty() ? QUrl(m_strNowURL) : m_address;
    return shown;
}

void TMiniBrowserFrm::Chromium1RenderProcessEnded(bool beforeFirstPage, int status, int exitCode)
{
    if (beforeFirstPage) {
        // Detected after the fact: the engine gives no notice when its sandbox cannot
        // start, only the render process ending. Said once.
        supportlog::write(u"page"_s, u"render process ended before the first page: status "_s +
                                         QString::number(status) + u", exit code "_s +
                                         QString::number(exitCode));
        if (m_bRenderFailShown)
            return;
        m_bRenderFailShown = true;
        m_dialogs->error(renderProcessFailedText(), kCaptionInfo);
        return;
    }
    m_recovery->renderProcessEnded(rememberedAddress(), status, exitCode);
}

void TMiniBrowserFrm::showRepeatedEndsNotice()
{
    m_repeatedEndsNotice = true;
    QFile picture(appFile(u"Error.gif"_s));
    QByteArray bytes;
    const bool withPicture = picture.exists() && picture.open(QIODevice::ReadOnly) &&
                             !(bytes = picture.readAll()).isEmpty();
    CEFWindowParent1->setHtml(startErrorPage(withPicture ? &bytes : nullptr, repeatedEndsText()));
}

void TMiniBrowserFrm::reloadPage()
{
    if (m_recovery->unresponsiveShown()) {
        m_recovery->endUnresponsivePage();
        return;
    }
    if (m_repeatedEndsNotice || !m_lastLoadOk) {
        CEFWindowParent1->loadUrl(rememberedAddress());
        return;
    }
    if (QWebEnginePage* page = CEFWindowParent1->page())
        page->triggerAction(QWebEnginePage::Reload);
}

void TMiniBrowserFrm::pageCallsInProgress(int count)
{
    m_pageCalls = count;
}

void TMiniBrowserFrm::Chromium1LoadError()
{
    if (P_DownInfo->running())
        return;
    try {
        QFile picture(appFile(u"Error.gif"_s));
        if (picture.exists()) {
            if (!picture.open(QIODevice::ReadOnly))
                return;
            const QByteArray bytes = picture.readAll();
            CEFWindowParent1->executeScript(loadErrorScript(&bytes));
        } else {
            CEFWindowParent1->executeScript(loadErrorScript(nullptr));
        }
    } catch (const std::exception&) {
        // The notice is a courtesy; a failure to show it changes nothing else.
    }
}

bool TMiniBrowserFrm::switchPending() const
{
    return m_switch->pending();
}

void TMiniBrowserFrm::N11Click()
{
    guard([this] { switchServer(1); });
}

void TMiniBrowserFrm::N21Click()
{
    guard([this] { switchServer(2); });
}

void TMiniBrowserFrm::switchServer(int n)
{
    const QString addressKey = n == 1 ? u"UPP"_s : u"UPP2"_s;
    const QStringList v =
        profile::readMany(settingsFile(), kSystem, {{u"SSK"_s, {}}, {addressKey, {}}});
    profile::write(userSettingsFile(), kSystem, u"SCK"_s, QString::number(n));
    const QString serverPart = u"(Ser:"_s + QString::number(n) + u')';
    QString caption;
    if (!v[0].isEmpty()) {
        caption = decode(u"SSK"_s, v[0]) + serverPart;
        setWindowTitle(caption);
        // The chosen server's start address: a token handed over later goes there.
        m_strSerURL = decode(addressKey, v[1]);
        m_strNowURL = m_strSerURL + u"&dk=1&t="_s + stamp();
        CEFWindowParent1->loadUrl(QUrl(m_strNowURL));
    } else {
        caption = kProductTitle + serverPart;
        setWindowTitle(caption);
        m_strSerURL = n == 1 ? m_strURL1 : m_strURL2;
        m_switch->begin(m_strSerURL);
    }
    (n == 1 ? N11 : N21)->setChecked(true);
    setWindowTitle(caption + versionSuffix());
    // The user chose another server: a start token still waiting for the first server's
    // page is not handed to it.
    m_bLoad = true;
}

void TMiniBrowserFrm::tokenHandOver()
{
    if (!g_strToken.isEmpty())
        CEFWindowParent1->loadUrl(QUrl(m_strSerURL + u"loading.html"_s));
    else
        CEFWindowParent1->loadUrl(QUrl(m_strSerURL + u"login.html?v=1&dk=1&t="_s + stamp()));
}

// ---- page messages ------------------------------------------------------------------

void TMiniBrowserFrm::handlePageMessage(int message)
{
    using Handler = void (TMiniBrowserFrm::*)();
    static const std::map<int, Handler> handlers{
        {WM_PAGE_GETFINGER, &TMiniBrowserFrm::pageGetFinger},
        {WM_PAGE_VFINGER, &TMiniBrowserFrm::pageVFinger},
        {WM_PAGE_LOADPIC, &TMiniBrowserFrm::pageLoadPic},
        {WM_PAGE_VPIC, &TMiniBrowserFrm::pageVPic},
        {WM_PAGE_VKQ, &TMiniBrowserFrm::pageVKQ},
        {WM_PAGE_GETSERI, &TMiniBrowserFrm::pageGetSeri},
        {WM_PAGE_QUPDATE, &TMiniBrowserFrm::pageQUpdate},
        {WM_PAGE_CASHBOX, &TMiniBrowserFrm::pageCashBox},
        {WM_PAGE_GETTOKEN, &TMiniBrowserFrm::pageGetToken},
    };
    const auto it = handlers.find(message);
    if (it == handlers.end())
        return;
    const Handler handler = it->second;
    guard([this, handler] { (this->*handler)(); });
}

QStringList TMiniBrowserFrm::allowedOrigins() const
{
    return m_origins;
}

// Each window handler clears its slot, runs the window modally and copies the result
// only when the window closed with OK. A window that was not given does nothing.
void TMiniBrowserFrm::pageGetFinger()
{
    g_strFinger.clear();
    QString result;
    if (m_windows.enrollFinger && m_windows.enrollFinger(&result))
        g_strFinger = result;
}

void TMiniBrowserFrm::pageVFinger()
{
    g_strHYID.clear();
    QString result;
    if (m_windows.verifyFinger && m_windows.verifyFinger(g_strToken, &result))
        g_strHYID = result;
}

void TMiniBrowserFrm::pageLoadPic()
{
    g_strPicBase64.clear();
    QString result;
    if (m_windows.photoCapture && m_windows.photoCapture(&result))
        g_strPicBase64 = result;
}

void TMiniBrowserFrm::pageVPic()
{
    g_strPicBase64.clear();
    QString result;
    if (m_windows.faceCapture && m_windows.faceCapture(&result))
        g_strPicBase64 = result;
}

void TMiniBrowserFrm::pageVKQ()
{
    if (m_windows.punchClock)
        m_windows.punchClock(g_strToken);
}

void TMiniBrowserFrm::pageQUpdate()
{
    if (m_windows.mustUpdate)
        m_windows.mustUpdate();
}

void TMiniBrowserFrm::pageCashBox()
{
    if (m_windows.openCashDrawer)
        m_windows.openCashDrawer();
}

void TMiniBrowserFrm::pageGetSeri()
{
    g_strSeri.clear();
    g_strSeri = GetDiskSerial() + machineSerial();
}

void TMiniBrowserFrm::pageGetToken()
{
    tokenHandOver();
}

} // namespace shopshell
