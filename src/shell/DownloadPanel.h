#pragma once

#include <QFrame>
#include <QHash>
#include <QPointer>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;
class QWebEngineDownloadRequest;

namespace shopshell {

class IDialogs;
class ISaveDialog;

// The main window's file downloads and their panel ("P_DownInfo", at the top of the
// window): asks where each download goes (never into the program's own folders), shows the
// one updated last with its path, its progress and "取消", and keeps the page disabled while
// any runs. The panel is hidden and 0 pixels wide while nothing is downloaded.
class DownloadPanel : public QFrame
{
    Q_OBJECT

public:
    struct Hooks
    {
        // Messages, shown over the window.
        IDialogs& dialogs;
        // The save dialog; without one every download is refused.
        ISaveDialog* saveDialog = nullptr;
        // The folder a download is first offered in; empty: the system's download location.
        std::function<QString()> downloadLocation;
        // The status bar's text pane ("下载中,请稍等...", "下载完毕", ...).
        std::function<void(const QString& text)> showStatus;
        // Disables the page while a download runs, and enables it again.
        std::function<void(bool enabled)> setPageEnabled;
        // Runs a handler, reporting what it throws through the window's error display.
        std::function<void(const std::function<void()>& work)> guard;
    };

    DownloadPanel(Hooks hooks, QWidget* window);

    // A download the page asked for: accepted to the place the user chose, or cancelled.
    // A lost transfer that the engine starts again (same download id) goes to the place
    // already chosen, without asking again.
    void begin(QWebEngineDownloadRequest* item);
    // Places the panel for a window of `windowWidth`.
    void place(int windowWidth);

    // Set while a download runs; a failed page load then leaves the page alone.
    bool running() const { return m_bDownLoad; }
    void setRunning(bool on) { m_bDownLoad = on; }

    QLabel* LB_PATH = nullptr;
    QLabel* LB_DOWN = nullptr;
    QPushButton* RzBitBtn3 = nullptr; // "取消": without it a stalled transfer would keep
                                      // the page disabled for good

private:
    void updated(QWebEngineDownloadRequest* item);
    void ended(QWebEngineDownloadRequest* item, const QString& statusText);
    void RzBitBtn3Click();

    Hooks m_hooks;
    bool m_bDownLoad = false;
    // Downloads accepted and not yet ended, by the engine's download id, and the path
    // chosen for each; the panel shows the one updated last.
    QHash<quint32, QPointer<QWebEngineDownloadRequest>> m_downloads;
    QHash<quint32, QString> m_downloadPaths;
    QPointer<QWebEngineDownloadRequest> m_shownDownload;
};

} // namespace shopshell
