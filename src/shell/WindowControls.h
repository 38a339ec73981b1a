#pragma once

#include <QEvent>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QUrl>

namespace shopshell {

class ContextMenuModel;

// ---- zoom ---------------------------------------------------------------------------

// Range of the zoom slider TrackBar1.
inline constexpr int kZoomMinPosition = 6;
inline constexpr int kZoomMaxPosition = 11;

// Percent of a slider position: 6 100, 7 110, 8 125, 9 150, 10 175, 11 200; 0 for any
// other position.
int zoomPercentForPosition(int position);

// The slider position to start with, from the text stored in ZOOM: a decimal position is
// kept within 6 to 11 (below 6 is 6, above 11 is 11); a missing or unreadable value is 6.
int restoredZoomPosition(const QString& stored);

// Whether ZOOM holds what the program writes: nothing, or a slider position 6 to 11 (blanks
// around it allowed).
bool isZoomPosition(const QString& stored);

// Caption of RBtn_Zoom after a change: "显示125%".
QString zoomButtonCaption(int percent);

// ---- layout of the floating panels ----------------------------------------------------

inline constexpr QSize kZoomPanelSize{265, 86};
inline constexpr QSize kDownInfoSize{420, 100};

// Top-left of P_ZOOM in a window of `window` size: 25 pixels from the right edge and
// 65 from the bottom edge.
QPoint zoomPanelPos(QSize window);

// Top-left of P_DownInfo: centred at the top (width / 2 - 210, rounded to the nearest
// integer, halves to the even one).
QPoint downInfoPos(int windowWidth);

// ---- context menu, keys, pop-ups ----------------------------------------------------

// Trims the page's context menu to cut, copy, paste and select all (those the engine offers
// where the menu opens), with one reload item "刷新" at the end. Everything else goes: back,
// forward, stop, reload, print, view source, undo/redo, find, spelling, and the engine's
// extras (link, image and page items, inspect). No separator at either end or twice.
void trimContextMenu(ContextMenuModel& model);

// What the window does with a key event on its way to the page.
enum class KeyAction
{
    PassToPage,     // the page gets it
    KeepFromPage,   // the page never sees it
    ToggleDevTools, // kept from the page; the developer tools are shown or hidden
};

// Key-down of F1 to F11: kept from the page. Key-down of F12 with Ctrl and Shift held:
// the developer tools. Everything else (F12 alone, other keys, key-up) goes to the page.
KeyAction keyActionFor(QEvent::Type type, int key, Qt::KeyboardModifiers modifiers);

// Whether a pop-up address may go to the system's web browser: only http and https
// addresses with a host. Any other scheme (file, javascript, data, a program's own
// scheme, ...) would let a page start local files or other programs, and is dropped.
bool isExternalWebAddress(const QUrl& url);

// ---- downloads ----------------------------------------------------------------------

// The suggested name of a download reduced to a bare file name that stays inside the
// folder it is saved in: no folder parts (either separator), no "." or "..", no control
// characters, no Unicode direction controls (U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) or characters Windows forbids in names; "download" when nothing is left.
QString safeDownloadName(const QString& suggested);

// A path with every symbolic link resolved: the deepest part of `path` that exists is
// resolved by the system and the rest appended as written; a link whose target does not
// exist yet is followed too ("" for an empty path).
QString resolvedPath(const QString& path);

// Whether a download saved at `path` would land inside one of `folders` (the program's
// folder, its data folder), compared after resolving links: a page's download could
// otherwise replace a file the program reads or starts (set.ini, a module, its .sig, the
// updater, a library).
bool isInsideProtectedFolder(const QString& path, const QStringList& folders);

// The message shown when a chosen download path is refused.
QString protectedFolderMessage(const QString& path);

// "已下载 42%" for a download of `received` of `total` bytes; with an unknown total
// (total <= 0) the bytes so far in KB ("已下载 12KB").
QString downloadProgressText(qint64 received, qint64 total);

} // namespace shopshell
