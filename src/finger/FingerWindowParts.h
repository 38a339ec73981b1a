#pragma once

#include "common/BackgroundWork.h"
#include "finger/FingerLibrary.h"

#include <QElapsedTimer>
#include <QRect>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QFrame;
class QHBoxLayout;
class QLabel;
class QWidget;

namespace shopshell {

class FingerReaderSession;
class IClock;
class IFingerEngine;

// Pieces both fingerprint windows are built from.
namespace fingerui {

// Makes the windows' pictures (":/finger/...") available.
void initResources();

QLabel* picture(QWidget* parent, const QRect& place, const QString& resource, bool stretched);
// The status bar along the bottom of the client area, 19 pixels high.
QFrame* statusBar(QWidget* parent, int clientWidth, int clientHeight);
QLabel* pane(QFrame* bar, const QString& text, int width);
// The wait notice: a raised panel with centred text, hidden.
QLabel* waitPanel(QWidget* parent, const QRect& place);
// Shows `text` in the wait panel and paints it at once (the window is busy meanwhile).
void showWait(QLabel* panel, const QString& text);
// Fills the whole finger image area with the idle colour (F7 F6 F4).
void clearFingerImage(QLabel* view);
// Fetches the reader's last image and shows it; the decoder picks the format by the data's
// signature.
void showFingerImage(IFingerEngine& reader, bool imageValid, QLabel* view);
// The device pane while the reader is too hot to scan (with its explanation as the tool
// tip), and again "连接成功" once it has cooled.
void showTooHot(QLabel* devicePane, bool hot);

// Lets the reader go as the window closes, with "设备断开中..." in the wait panel meanwhile;
// nothing when no reader was made.
void disconnectReader(FingerReaderSession& reader, QLabel* waitPanel);

// The reader's cache of stored templates for one opening of a window: filled from the local
// library with the time it takes shown in the wait panel, and searched for a pressed finger.
class TemplateCache
{
public:
    TemplateCache(const FingerReaderSession& reader, IClock& clock);

    // Where the elapsed time is shown: the window's wait panel.
    void setWaitPanel(QLabel* waitPanel) { m_waitPanel = waitPanel; }
    // Just before the library sync: the elapsed time counts from here.
    void startTiming();
    // The tick count (ms) taken by startTiming().
    qint64 startTick() const { return m_startTick; }
    // The seconds since startTiming() in the wait panel ("初始化中...耗时：1.25").
    void showElapsed() const;
    // One stored template into the cache: counted when the reader takes it, skipped when it
    // cannot use it (another kind of reader's, or damaged). The elapsed time is painted as
    // it grows.
    void add(int FPID, const QString& ATemplate);
    // Counts from zero again (the cache is filled anew).
    void restartCount();
    // Templates the reader took, and those it could not use, since the last restart.
    int loaded() const { return m_loaded; }
    int skipped() const { return m_skipped; }
    // The id of the member whose template matches `ATemplate`; -1 when none does or there is
    // no reader.
    int identify(const QString& ATemplate) const;

private:
    const FingerReaderSession& m_reader;
    IClock& m_clock;
    QLabel* m_waitPanel = nullptr;
    QElapsedTimer m_sinceRepaint;
    qint64 m_startTick = 0;
    int m_loaded = 0;
    int m_skipped = 0;
};

// The pause before the next try of a failed library sync: `first` after the first failure,
// then twice the last, up to five minutes.
std::chrono::milliseconds nextSyncPause(std::chrono::milliseconds last,
                                        std::chrono::milliseconds first);

// Where a window's library sync gets its changes and templates from.
struct LibrarySyncSource
{
    QString libraryFile; // finger.fpl
    QString apiBase;     // backend API server (the change list)
    QString imgBase;     // image server (the templates)
    HttpClientFactory httpFactory;
    int inFlight = 8; // template requests in flight
};

// How a window's library sync ended, on the window's thread: the library's messages, kept
// to be shown now; the outcome, or (unset) the text of the error that ended the sync, in
// Chinese words naming the fingerprint library server.
using LibrarySyncDone =
    std::function<void(DeferredDialogs& messages, std::optional<FingerLibrary::SyncOutcome> outcome,
                       const QString& error)>;

// Brings the local library up to date on `work`'s thread (change list, template downloads,
// file writes); its requests end when `work` is cancelled. `done` follows on the window's
// thread, unless `work` was cancelled first.
void postLibrarySync(BackgroundWork& work, LibrarySyncSource source, const QString& token,
                     LibrarySyncDone done);

} // namespace fingerui
} // namespace shopshell
