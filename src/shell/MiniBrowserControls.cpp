// The main window's controls around the browser: zoom, the floating panels, the page's
// context menu, the keys kept from the page, the developer tools, pop-ups, the settings
// menu and the remote-assistance button; downloads are handed to the downloads panel.
//
// Engine notices on moving and menu loops: the engine this program uses draws the page
// inside the window's own widgets and runs in the same event loop as the window, so a
// moved window or an open menu needs no notice (its pop-ups, such as a select list, are
// placed from the widget's position when they open, and an open menu does not stop the
// engine's work). The window therefore sends none.
#include "BrowserEngine.h"
#include "DownloadPanel.h"
#include "MiniBrowserFrm.h"
#include "WindowControls.h"
#include "common/AppDir.h"
#include "common/Dialogs.h"
#include "common/Profile.h"
#include "common/Settings.h"
#include "common/TextHelpers.h"
#include "finger/FingerLibrary.h"

#include <QAction>
#include <QActionGroup>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QWebEngineDownloadRequest>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

namespace shopshell {
using namespace Qt::StringLiterals;

namespace {

const QString kPrintModule = u"print.exe"_s;
const QString kFingerDriverModule = u"fingersetup.exe"_s;
const QString kRemoteAssistModule = u"SunloginClient.exe"_s;
const QString kModulePath = u"/download/"_s;
const QString kFingerLibrary = u"finger.fpl"_s;

QFrame* flatPanel(QWidget* parent, const QString& name)
{
    auto* panel = new QFrame(parent);
    panel->setObjectName(name);
    panel->setFrameShape(QFrame::Box);
    panel->setAutoFillBackground(true);
    QPalette pal = panel->palette();
    pal.setColor(QPalette::Window, Qt::white);
    panel->setPalette(pal);
    return panel;
}

} // namespace

// ---- building -----------------------------------------------------------------------

void TMiniBrowserFrm::buildSettingsMenu()
{
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(u"PopupMenu1"_s);
    const auto item = [this](const QString& name, const QString& caption,
                             void (TMiniBrowserFrm::*handler)()) {
        QAction* a = PopupMenu1->addAction(caption);
        a->setObjectName(name);
        connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
        return a;
    };
    N1 = item(u"N1"_s, u"打印控件重新安装"_s, &TMiniBrowserFrm::N1Click);
    N6 = item(u"N6"_s, u"指纹仪驱动安装"_s, &TMiniBrowserFrm::N6Click);
    IC1 = item(u"IC1"_s, u"IC卡设置"_s, &TMiniBrowserFrm::IC1Click);
    N2 = item(u"N2"_s, u"本地指纹库清空"_s, &TMiniBrowserFrm::N2Click);

    N7 = PopupMenu1->addMenu(u"切换服务器"_s);
    N7->setObjectName(u"N7"_s);
    N7->menuAction()->setObjectName(u"N7Action"_s);
    m_serverGroup = new QActionGroup(this);
    m_serverGroup->setExclusive(true);
    N11 = N7->addAction(u"服务器1"_s);
    N11->setObjectName(u"N11"_s);
    N21 = N7->addAction(u"服务器2"_s);
    N21->setObjectName(u"N21"_s);
    for (QAction* a : {N11, N21}) {
        a->setCheckable(true);
        m_serverGroup->addAction(a);
    }
    N11->setChecked(true);
    connect(N11, &QAction::triggered, this, [this] { N11Click(); });
    connect(N21, &QAction::triggered, this, [this] { N21Click(); });

    PopupMenu1->addSeparator()->setObjectName(u"N3"_s);
    N4 = item(u"N4"_s, u"检测更新"_s, &TMiniBrowserFrm::N4Click);
    N5 = item(u"N5"_s, u"关于软件"_s, &TMiniBrowserFrm::N5Click);
    // Commands added to the design's items come last, after a separator of their own.
    PopupMenu1->addSeparator()->setObjectName(u"N8"_s);
    N9 = item(u"N9"_s, u"重打上一张小票"_s, &TMiniBrowserFrm::N9Click);
    N12 = item(u"N12"_s, u"设备检测"_s, &TMiniBrowserFrm::N12Click);
    N13 = item(u"N13"_s, u"导出诊断信息"_s, &TMiniBrowserFrm::N13Click);
    N14 = item(u"N14"_s, u"重新加载页面"_s, &TMiniBrowserFrm::N14Click);
}

void TMiniBrowserFrm::buildZoomPanel()
{
    P_ZOOM = flatPanel(this, u"P_ZOOM"_s);
    P_ZOOM->setFixedSize(kZoomPanelSize);

    TrackBar1 = new QSlider(Qt::Horizontal, P_ZOOM);
    TrackBar1->setObjectName(u"TrackBar1"_s);
    TrackBar1->setRange(kZoomMinPosition, kZoomMaxPosition);
    TrackBar1->setValue(kZoomMinPosition);
    TrackBar1->setPageStep(1);
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    TrackBar1->setTickInterval(1);
    TrackBar1->setGeometry(10, 12, 215, 30);

    RzBitBtn1 = new QPushButton(u"×"_s, P_ZOOM);
    RzBitBtn1->setObjectName(u"RzBitBtn1"_s);
    RzBitBtn1->setFlat(true);
    RzBitBtn1->setGeometry(235, 4, 26, 26);

    const auto button = [this](const QString& name, const QString& caption, int left) {
        auto* b = new QPushButton(caption, P_ZOOM);
        b->setObjectName(name);
        b->setGeometry(left, 50, 75, 26);
        return b;
    };
    RzButton2 = button(u"RzButton2"_s, u"100%"_s, 10);
    RzButton3 = button(u"RzButton3"_s, u"125%"_s, 95);
    RzButton4 = button(u"RzButton4"_s, u"175%"_s, 180);

    connect(TrackBar1, &QSlider::valueChanged, this,
            [this](int position) { guard([this, position] { TrackBar1Change(position); }); });
    connect(RzButton2, &QPushButton::clicked, this,
            [this] { guard([this] { RzButton2Click(); }); });
    connect(RzButton3, &QPushButton::clicked, this,
            [this] { guard([this] { RzButton3Click(); }); });
    connect(RzButton4, &QPushButton::clicked, this,
            [this] { guard([this] { RzButton4Click(); }); });
    connect(RzBitBtn1, &QPushButton::clicked, this,
            [this] { guard([this] { RzBitBtn1Click(); }); });
    P_ZOOM->hide();
}

// ---- zoom ---------------------------------------------------------------------------

void TMiniBrowserFrm::restoreZoom()
{
    // The shell starts at the zoom chosen last; nothing is written back for it. The program
    // writes only slider positions, so anything else is said once rather than passed over.
    const QString stored = ReadSysIni(u"ZOOM"_s);
    const int position = restoredZoomPosition(stored);
    if (!isZoomPosition(stored))
        m_dialogs->error(unknownZoomText(stored.trimmed(), zoomPercentForPosition(position)),
                         kCaptionInfo);
    {
        const QSignalBlocker block(TrackBar1);
        TrackBar1->setValue(position);
    }
    if (position != kZoomMinPosition)
        applyZoom(position);
}

void TMiniBrowserFrm::applyZoom(int position)
{
    const int percent = zoomPercentForPosition(position);
    CEFWindowParent1->setZoomPercent(percent);
    RBtn_Zoom->setText(zoomButtonCaption(percent));
}

void TMiniBrowserFrm::TrackBar1Change(int position)
{
    applyZoom(position);
    WriteSysIni(u"ZOOM"_s, QString::number(position));
}

void TMiniBrowserFrm::RzButton2Click()
{
    TrackBar1->setValue(6);
}

void TMiniBrowserFrm::RzButton3Click()
{
    TrackBar1->setValue(8);
}

void TMiniBrowserFrm::RzButton4Click()
{
    TrackBar1->setValue(10);
}

void TMiniBrowserFrm::RBtn_ZoomClick()
{
    P_ZOOM->show();
    P_ZOOM->raise();
}

void TMiniBrowserFrm::RzBitBtn1Click()
{
    P_ZOOM->hide();
}

// ---- layout -------------------------------------------------------------------------

void TMiniBrowserFrm::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    guard([this] { FormResize(); });
}

void TMiniBrowserFrm::FormResize()
{
    // Children are placed within the window's own area (the status bar included); the
    // frame the window manager draws around it is not part of it.
    P_ZOOM->move(zoomPanelPos(size()));
    P_DownInfo->place(width());
}

// ---- context menu, keys, developer tools, pop-ups -------------------------------------

void TMiniBrowserFrm::Chromium1BeforeContextMenu(ContextMenuModel& model)
{
    trimContextMenu(model);
}

void TMiniBrowserFrm::Chromium1PreKeyEvent(QKeyEvent* event, bool* handled)
{
    switch (keyActionFor(event->type(), event->key(), event->modifiers())) {
    case KeyAction::PassToPage:
        return;
    case KeyAction::KeepFromPage:
        *handled = true;
        return;
    case KeyAction::ToggleDevTools:
        *handled = true;
        // Shown or hidden once the key event has been dealt with.
        if (CEFWindowParent1->devToolsVisible())
            QMetaObject::invokeMethod(
                this, [this] { guard([this] { devToolsHide(); }); }, Qt::QueuedConnection);
        else
            QMetaObject::invokeMethod(
                this, [this] { guard([this] { devToolsShow(); }); }, Qt::QueuedConnection);
        return;
    }
}

void TMiniBrowserFrm::devToolsShow()
{
    CEFWindowParent1->showDevTools(width() / 4);
}

void TMiniBrowserFrm::devToolsHide()
{
    CEFWindowParent1->closeDevTools();
}

void TMiniBrowserFrm::Chromium1BeforePopup(const QUrl& target, bool byUserGesture)
{
    // The engine opens no window of its own; web addresses go to the user's browser, and
    // only for a pop-up the user asked for (one per click or key press): a page or a
    // third-party frame calling window.open on its own cannot start the browser at will.
    if (byUserGesture && isExternalWebAddress(target) && m_commands.openExternal)
        m_commands.openExternal(target);
}

// ---- settings menu and remote assistance ----------------------------------------------

void TMiniBrowserFrm::runOrInstall(const QString& fileName)
{
    if (m_commands.startModuleIfVerified && m_commands.startModuleIfVerified(fileName))
        return;
    if (m_commands.runModuleInstaller)
        m_commands.runModuleInstaller(kModulePath, fileName);
}

void TMiniBrowserFrm::N1Click()
{
    guard([this] { runOrInstall(kPrintModule); });
}

void TMiniBrowserFrm::N6Click()
{
    guard([this] { runOrInstall(kFingerDriverModule); });
}

void TMiniBrowserFrm::RzBitBtn2Click()
{
    guard([this] { runOrInstall(kRemoteAssistModule); });
}

void TMiniBrowserFrm::IC1Click()
{
    guard([this] {
        if (m_commands.openCardSettings)
            m_commands.openCardSettings();
    });
}

void TMiniBrowserFrm::N2Click()
{
    guard([this] {
        const auto answer = m_dialogs->question(u"您是否要清除本地指纹库？"_s,
                                                IDialogs::Buttons::OkCancel, kCaptionQuestion);
        if (answer == IDialogs::Answer::Ok)
            ClearFingerLibrary(dataFile(kFingerLibrary)); // a failed delete is not reported
    });
}

void TMiniBrowserFrm::N4Click()
{
    guard([this] {
        if (m_commands.checkUpdate)
            m_commands.checkUpdate();
    });
}

void TMiniBrowserFrm::N5Click()
{
    guard([this] {
        QString text = u"软件版本号 "_s + QString::number(AppVersion) + u"\n内核版本号 "_s +
                       QString::fromLatin1(qWebEngineChromiumVersion());
        if (m_commands.aboutDetails)
            text += u'\n' + m_commands.aboutDetails();
        m_dialogs->information(text, u"关于软件"_s);
    });
}

void TMiniBrowserFrm::N12Click()
{
    guard([this] {
        if (m_commands.deviceCheck)
            m_commands.deviceCheck();
    });
}

void TMiniBrowserFrm::N13Click()
{
    guard([this] {
        if (m_commands.exportDiagnostics)
            m_commands.exportDiagnostics();
    });
}

void TMiniBrowserFrm::N14Click()
{
    // From the window, not the page: it works also when the page cannot open its menu.
    guard([this] { reloadPage(); });
}

void TMiniBrowserFrm::N9Click()
{
    guard([this] {
        if (m_commands.reprintLastReceipt)
            m_commands.reprintLastReceipt();
    });
}

// ---- downloads ----------------------------------------------------------------------

void TMiniBrowserFrm::Chromium1BeforeDownload(QWebEngineDownloadRequest* item)
{
    if (!item || item->page() != CEFWindowParent1->page() ||
        item->state() != QWebEngineDownloadRequest::DownloadRequested)
        return;
    P_DownInfo->begin(item);
}

void TMiniBrowserFrm::setDownloading(bool on)
{
    P_DownInfo->setRunning(on);
}

bool TMiniBrowserFrm::downloading() const
{
    return P_DownInfo->running();
}

} // namespace shopshell
