/*
 * Shows the progress of a running download in a small panel over the window, with a cancel button.
 * begin is called for each download request the engine makes: it picks the target file, asking the
 * user the first time an id appears and reusing that choice when the engine restarts the same id,
 * records the request by id, connects its progress and state signals to updated, and accepts it.
 * updated fills in the panel and disables the page while a transfer runs; ended drops the request
 * and either shows another running download or, when none remain, hides the panel and enables the
 * page again. Each signal handler runs through the hooks' guard.
 */
#include "DownloadPanel.h"

#include "SaveDialog.h"
#include "WindowControls.h"
#include "common/AppDir.h"
#include "common/Dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QWebEngineDownloadRequest>

namespace shopshell {
using namespace Qt::StringLiterals;

DownloadPanel::DownloadPanel(Hooks hooks, QWidget* window)
    : QFrame(window), m_hooks(std::move(hooks))
{
    setObjectName(u"P_DownInfo"_s);
    setFrameShape(QFrame::Box);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    // The panel starts with no width and only its final height; updated gives it the full size
    // when it first shows progress.
    resize(0, kDownInfoSize.height());

    LB_PATH = new QLabel(this);
    LB_PATH->setTextFormat(Qt::PlainText);
    LB_PATH->setObjectName(u"LB_PATH"_s);
    LB_PATH->setGeometry(10, 10, 257, 80);
    LB_PATH->setWordWrap(true);
    LB_PATH->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    LB_DOWN = new QLabel(this);
    LB_DOWN->setTextFormat(Qt::PlainText);
    LB_DOWN->setObjectName(u"LB_DOWN"_s);
    LB_DOWN->setGeometry(275, 20, 135, 24);
    LB_DOWN->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    RzBitBtn3 = new QPushButton(u"取消"_s, this);
    RzBitBtn3->setObjectName(u"RzBitBtn3"_s);
    RzBitBtn3->setGeometry(335, 60, 75, 26);
    // The cancel button cancels only the download shown in the panel, not any others that are
    // running.
    connect(RzBitBtn3, &QPushButton::clicked, this,
            [this] { m_hooks.guard([this] { RzBitBtn3Click(); }); });
    hide();
}

void DownloadPanel::place(int windowWidth)
{
    move(downInfoPos(windowWidth));
}

void DownloadPanel::begin(QWebEngineDownloadRequest* item)
{
    const quint32 id = item->id();
    // A path is found only for an id that began earlier and has not ended yet, that is, a transfer
    // the engine restarted.
    QString chosen = m_downloadPaths.value(id);
    if (chosen.isEmpty()) {
        // The first download is offered the user's download folder, one started while
        // another runs the engine's default folder; either way under the suggested name
        // reduced to a bare file name.
        const QString folder =
            m_bDownLoad
                ? item->downloadDirectory()
                : (m_hooks.downloadLocation
                       ? m_hooks.downloadLocation()
                       : QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        const QString proposed = QDir(folder).filePath(safeDownloadName(item->downloadFileName()));
        // With no save dialog, or when the user cancels the dialog, the path is empty and the
        // request is cancelled without accepting it.
        chosen = m_hooks.saveDialog ? m_hooks.saveDialog->askSavePath(proposed) : QString();
        if (chosen.isEmpty()) {
            item->cancel();
            return;
        }
        // A page's download never replaces a file the program reads or starts.
        if (isInsideProtectedFolder(chosen, {appDir(), dataDir()})) {
            item->cancel();
            m_hooks.dialogs.error(protectedFolderMessage(chosen), kCaptionInfo);
            return;
        }
    } else if (QWebEngineDownloadRequest* before = m_downloads.value(id)) {
        // The engine starts a lost transfer again by itself, as a new request of the same
        // download: it goes to the place already chosen, without asking again.
        disconnect(before, nullptr, this, nullptr);
    }
    // The chosen path is split into folder and file name, which the request must get before it is
    // accepted.
    const QFileInfo target(chosen);
    item->setDownloadDirectory(target.absolutePath());
    item->setDownloadFileName(target.fileName());

    m_downloads.insert(id, item);
    m_downloadPaths.insert(id, chosen);
    m_bDownLoad = true;
    // One handler serves all three signals; the request is captured as a plain pointer, and
    // updated ignores it unless it is still the one recorded for its id.
    const auto changed = [this, item] { m_hooks.guard([this, item] { updated(item); }); };
    connect(item, &QWebEngineDownloadRequest::receivedBytesChanged, this, changed);
    connect(item, &QWebEngineDownloadRequest::totalBytesChanged, this, changed);
    connect(item, &QWebEngineDownloadRequest::stateChanged, this, changed);
    item->accept();
}

void DownloadPanel::updated(QWebEngineDownloadRequest* item)
{
    // A request replaced by a restart of the same id, or one that already ended, is ignored here.
    if (m_downloads.value(item->id()) != item)
        return;
    switch (item->state()) {
    case QWebEngineDownloadRequest::DownloadRequested:
        return;
    case QWebEngineDownloadRequest::DownloadCompleted:
        ended(item, u"下载完毕"_s);
        return;
    case QWebEngineDownloadRequest::DownloadCancelled:
        ended(item, u"下载已取消"_s);
        return;
    case QWebEngineDownloadRequest::DownloadInterrupted:
        ended(item, u"下载失败"_s);
        return;
    case QWebEngineDownloadRequest::DownloadInProgress:
        break;
    }
    const QString path = QDir(item->downloadDirectory()).filePath(item->downloadFileName());
    if (path.isEmpty())
        return;
    m_shownDownload = item;
    m_hooks.showStatus(u"下载中,请稍等..."_s);
    // The page stays disabled for as long as the panel shows a running transfer.
    m_hooks.setPageEnabled(false);
    LB_PATH->setText(QDir::toNativeSeparators(path));
    LB_DOWN->setText(downloadProgressText(item->receivedBytes(), item->totalBytes()));
    resize(kDownInfoSize);
    if (parentWidget())
        place(parentWidget()->width());
    show();
    raise();
    repaint();
}

void DownloadPanel::ended(QWebEngineDownloadRequest* item, const QString& statusText)
{
    m_downloads.remove(item->id());
    m_downloadPaths.remove(item->id());
    disconnect(item, nullptr, this, nullptr);
    m_hooks.showStatus(statusText);
    // Requests the engine has dropped meanwhile count no more.
    for (auto it = m_downloads.begin(); it != m_downloads.end();) {
        // Entries whose request object has been deleted read as null and are dropped together with
        // their chosen path.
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
            // The first remaining entry is shown; updated overwrites the status line with the
            // progress text, so the end text is set again right after.
            QWebEngineDownloadRequest* next = m_downloads.begin().value();
            updated(next);
            m_hooks.showStatus(statusText);
        }
        return;
    }
    m_bDownLoad = false;
    m_shownDownload = nullptr;
    m_hooks.setPageEnabled(true);
    resize(0, kDownInfoSize.height());
    hide();
}

void DownloadPanel::RzBitBtn3Click()
{
    // With nothing shown the button does nothing.
    if (m_shownDownload)
        m_shownDownload->cancel();
}

} // namespace shopshell
