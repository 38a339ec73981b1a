// The main window's controls around the browser: zoom, the floating panels, the page's
// context menu, the keys kept from the page, the developer tools, pop-ups, the settings
// menu and the remote-assistance button, and file downloads.
//
// Engine notices on moving and menu loops: the engine this program uses draws the page
// inside the window's own widgets and runs in the same event loop as the window, so a
// moved window or an open menu needs no notice (its pop-ups, such as a select list, are
// placed from the widget's position when they open, and an open menu does not stop the
// engine's work). The window therefore sends none.
#include "BrowserEngine.h"
#include "MiniBrowserFrm.h"
#include "SaveDialog.h"
#include "WindowControls.h"
#include "common/AppDir.h"
#include "common/Dialogs.h"
#include "common/Profile.h"
#include "common/Settings.h"
#include "common/TextHelpers.h"
#include "finger/FingerLibrary.h"

#include <QAction>
#include <QActionGroup>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStandardPaths>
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

void TMiniBrowserFrm::buildDownInfoPanel()
{
    P_DownInfo = flatPanel(this, u"P_DownInfo"_s);
    P_DownInfo->resize(0, kDownInfoSize.height());

    LB_PATH = new QLabel(P_DownInfo);
    LB_PATH->setTextFormat(Qt::PlainText);
    LB_PATH->setObjectName(u"LB_PATH"_s);
    LB_PATH->setGeometry(10, 10, 257, 80);
    LB_PATH->setWordWrap(true);
    LB_PATH->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    LB_DOWN = new QLabel(P_DownInfo);
    LB_DOWN->setTextFormat(Qt::PlainText);
    LB_DOWN->setObjectName(u"LB_DOWN"_s);
    LB_DOWN->setGeometry(275, 20, 135, 24);
    LB_DOWN->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    // Without a way out, a transfer that stalls would keep the page disabled for good.
    RzBitBtn3 = new QPushButton(u"取消"_s, P_DownInfo);
    RzBitBtn3->setObjectName(u"RzBitBtn3"_s);
    RzBitBtn3->setGeometry(335, 60, 75, 26);
    connect(RzBitBtn3, &QPushButton::clicked, this,
            [this] { guard([this] { RzBitBtn3Click(); }); });
    P_DownInfo->hide();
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
    P_DownInfo->move(downInfoPos(width()));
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
    const quint32 id = item->id();
    QString chosen = m_downloadPaths.value(id);
    if (chosen.isEmpty()) {
        // The first download is offered the user's download folder, one started while
        // another runs the engine's default folder; either way under the suggested name
        // reduced to a bare file name.
        const QString folder =
            m_bDownLoad
                ? item->downloadDirectory()
                : (m_downloadLocation
                       ? m_downloadLocation()
                       : QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        const QString proposed = QDir(folder).filePath(safeDownloadName(item->downloadFileName()));
        chosen = m_saveDialog ? m_saveDialog->askSavePath(proposed) : QString();
        if (chosen.isEmpty()) {
            item->cancel();
            return;
        }
        // A page's download never replaces a file the program reads or starts.
        if (isInsideProtectedFolder(chosen, {appDir(), dataDir()})) {
            item->cancel();
            m_dialogs->error(protectedFolderMessage(chosen), kCaptionInfo);
            return;
        }
    } else if (QWebEngineDownloadRequest* before = m_downloads.value(id)) {
        // The engine starts a lost transfer again by itself, as a new request of the same
        // download: it goes to the place already chosen, without asking again.
        disconnect(before, nullptr, this, nullptr);
    }
    const QFileInfo target(chosen);
    item->setDownloadDirectory(target.absolutePath());
    item->setDownloadFileName(target.fileName());

    m_downloads.insert(id, item);
    m_downloadPaths.insert(id, chosen);
    m_bDownLoad = true;
    const auto updated = [this, item] { guard([this, item] { Chromium1DownloadUpdated(item); }); };
    connect(item, &QWebEngineDownloadRequest::receivedBytesChanged, this, updated);
    connect(item, &QWebEngineDownloadRequest::totalBytesChanged, this, updated);
    connect(item, &QWebEngineDownloadRequest::stateChanged, this, updated);
    item->accept();
}

void TMiniBrowserFrm::Chromium1DownloadUpdated(QWebEngineDownloadRequest* item)
{
    if (m_downloads.value(item->id()) != item)
        return;
    switch (item->state()) {
    case QWebEngineDownloadRequest::DownloadRequested:
        return;
    case QWebEngineDownloadRequest::DownloadCompleted:
        downloadEnded(item, u"下载完毕"_s);
        return;
    case QWebEngineDownloadRequest::DownloadCancelled:
        downloadEnded(item, u"下载已取消"_s);
        return;
    case QWebEngineDownloadRequest::DownloadInterrupted:
        downloadEnded(item, u"下载失败"_s);
        return;
    case QWebEngineDownloadRequest::DownloadInProgress:
        break;
    }
    const QString path = QDir(item->downloadDirectory()).filePath(item->downloadFileName());
    if (path.isEmpty())
        return;
    m_shownDownload = item;
    RzStatusPane1->setText(u"下载中,请稍等..."_s);
    CEFWindowParent1->setEnabled(false);
    LB_PATH->setText(QDir::toNativeSeparators(path));
    LB_DOWN->setText(downloadProgressText(item->receivedBytes(), item->totalBytes()));
    P_DownInfo->resize(kDownInfoSize);
    P_DownInfo->move(downInfoPos(width()));
    P_DownInfo->show();
    P_DownInfo->raise();
    P_DownInfo->repaint();
}

void TMiniBrowserFrm::downloadEnded(QWebEngineDownloadRequest* item, const QString& statusText)
{
    m_downloads.remove(item->id());
    m_downloadPaths.remove(item->id());
    disconnect(item, nullptr, this, nullptr);
    RzStatusPane1->setText(statusText);
    // Requests the engine has dropped meanwhile count no more.
    for (auto it = m_downloads.begin(); it != m_downloads.end();) {
        if (it.value().isNull()) {
            m_downloadPaths.remove(it.key());
            it = m_downloads.erase(it);
        } else {
            ++it;
        }
    }
    if (!m_downloads.isEmpty()) {
        // Another one still runs: the panel stays, and shows that one.
        if (m_shownDownload == item || m_shownDownload.isNull()) {
            QWebEngineDownloadRequest* next = m_downloads.begin().value();
            Chromium1DownloadUpdated(next);
            RzStatusPane1->setText(statusText);
        }
        return;
    }
    m_bDownLoad = false;
    m_shownDownload = nullptr;
    CEFWindowParent1->setEnabled(true);
    P_DownInfo->resize(0, kDownInfoSize.height());
    P_DownInfo->hide();
}

void TMiniBrowserFrm::RzBitBtn3Click()
{
    if (m_shownDownload)
        m_shownDownload->cancel();
}

} // namespace shopshell
