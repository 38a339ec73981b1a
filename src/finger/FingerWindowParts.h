#pragma once

#include "common/BackgroundWork.h"
#include "finger/FingerLibrary.h"

#include <QRect>
#include <QString>

#include <functional>
#include <optional>

class QFrame;
class QHBoxLayout;
class QLabel;
class QWidget;

namespace shopshell {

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
