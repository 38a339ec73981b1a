#include "WindowControls.h"

#include "BrowserEngine.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cmath>

namespace shopshell {
using namespace Qt::StringLiterals;

namespace {

constexpr std::array kZoomPercents{100, 110, 125, 150, 175, 200};

// What a context menu keeps of the engine's items: cut, copy, paste and select all. Every
// other item goes (back, forward, stop, print, view source, undo, redo, find, spelling, and
// the engine's extras: open or save a link, copy a link address, save or copy an image,
// save the page, inspect, ...), and so does the engine's own reload: the menu gets its own
// "刷新" at the end, and two reload items would only confuse.
constexpr std::array kKeptIds{112, 113, 114, 116};

constexpr int kReloadId = 102;

} // namespace

int zoomPercentForPosition(int position)
{
    if (position < kZoomMinPosition || position > kZoomMaxPosition)
        return 0;
    return kZoomPercents[std::size_t(position - kZoomMinPosition)];
}

int restoredZoomPosition(const QString& stored)
{
    bool ok = false;
    const int value = stored.trimmed().toInt(&ok);
    if (!ok)
        return kZoomMinPosition;
    return std::clamp(value, kZoomMinPosition, kZoomMaxPosition);
}

bool isZoomPosition(const QString& stored)
{
    const QString text = stored.trimmed();
    if (text.isEmpty())
        return true;
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value >= kZoomMinPosition && value <= kZoomMaxPosition;
}

QString zoomButtonCaption(int percent)
{
    return u"显示"_s + QString::number(percent) + u'%';
}

QPoint zoomPanelPos(QSize window)
{
    return {window.width() - kZoomPanelSize.width() - 25,
            window.height() - kZoomPanelSize.height() - 65};
}

QPoint downInfoPos(int windowWidth)
{
    // std::nearbyint rounds halves to the even neighbour (the default rounding mode).
    return {int(std::nearbyint(windowWidth / 2.0 - 210.0)), 0};
}

void trimContextMenu(ContextMenuModel& model)
{
    constexpr int kSeparator = ContextMenuModel::kSeparator;
    for (int i = model.count() - 1; i >= 0; --i) {
        const int id = model.commandIdAt(i);
        if (id != kSeparator && std::find(kKeptIds.begin(), kKeptIds.end(), id) == kKeptIds.end())
            model.removeAt(i);
    }
    // What is left keeps its separators between groups: none at the top or the end, never
    // two in a row.
    for (int i = model.count() - 1; i >= 0; --i) {
        if (model.commandIdAt(i) != kSeparator)
            continue;
        if (i == 0 || i == model.count() - 1 || model.commandIdAt(i - 1) == kSeparator)
            model.removeAt(i);
    }
    model.append(kReloadId, u"刷新"_s);
}

KeyAction keyActionFor(QEvent::Type type, int key, Qt::KeyboardModifiers modifiers)
{
    if (type != QEvent::KeyPress)
        return KeyAction::PassToPage;
    if (key >= Qt::Key_F1 && key <= Qt::Key_F11)
        return KeyAction::KeepFromPage;
    if (key == Qt::Key_F12 && modifiers.testFlag(Qt::ControlModifier) &&
        modifiers.testFlag(Qt::ShiftModifier))
        return KeyAction::ToggleDevTools;
    return KeyAction::PassToPage;
}

bool isExternalWebAddress(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == u"http"_s || scheme == u"https"_s;
}

namespace {

// The Unicode direction marks, embeddings, overrides and isolates: in a name they make
// the save dialog show it in another order than it has ("txt.exe" as "exe.txt").
bool isDirectionControl(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e) ||
           (u >= 0x2066 && u <= 0x2069);
}

} // namespace

QString safeDownloadName(const QString& suggested)
{
    QString name = suggested;
    name.replace(u'\\', u'/');
    name = name.section(u'/', -1);
    QString clean;
    clean.reserve(name.size());
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || isDirectionControl(c) ||
            u":*?\"<>|"_s.contains(c))
            clean += u'_';
        else
            clean += c;
    }
    // Windows drops trailing dots and blanks; a name of dots alone means a folder.
    while (!clean.isEmpty() && (clean.endsWith(u'.') || clean.endsWith(u' ')))
        clean.chop(1);
    clean = clean.trimmed();
    if (clean.isEmpty())
        return u"download"_s;
    return clean;
}

QString downloadProgressText(qint64 received, qint64 total)
{
    if (total <= 0)
        return u"已下载 "_s + QString::number(std::max<qint64>(received, 0) / 1024) + u"KB"_s;
    const qint64 percent = std::clamp<qint64>(received * 100 / total, 0, 100);
    return u"已下载 "_s + QString::number(percent) + u'%';
}

QString resolvedPath(const QString& path)
{
    if (path.isEmpty())
        return {};
    QString current = QDir::cleanPath(QDir(path).absolutePath());
    // A bounded number of links to follow (the system's own limit is of this order).
    for (int hops = 0; hops < 40; ++hops) {
        QString rest;
        QString existing = current;
        bool followed = false;
        // Walk up to the deepest part that exists. A link to something that does not exist
        // yet is followed: writing through it would create its target.
        for (;;) {
            const QFileInfo info(existing);
            if (info.isSymLink() && !info.exists()) {
                const QString target = info.symLinkTarget();
                current = QDir::cleanPath(rest.isEmpty() ? target : target + u'/' + rest);
                followed = true;
                break;
            }
            if (info.exists())
                break;
            const QString parent = info.absolutePath();
            if (parent == existing)
                return current;
            rest = rest.isEmpty() ? info.fileName() : info.fileName() + u'/' + rest;
            existing = parent;
        }
        if (followed)
            continue;
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (canonical.isEmpty())
            return current;
        return rest.isEmpty() ? canonical : QDir::cleanPath(canonical + u'/' + rest);
    }
    return current;
}

bool isInsideProtectedFolder(const QString& path, const QStringList& folders)
{
    const QString target = resolvedPath(path);
    for (const QString& folder : folders) {
        if (folder.isEmpty())
            continue;
        QString base = resolvedPath(folder);
        if (!base.endsWith(u'/'))
            base += u'/';
        if (target.startsWith(base) || target + u'/' == base)
            return true;
    }
    return false;
}

QString protectedFolderMessage(const QString& path)
{
    return u"不能保存到程序的文件夹：\n"_s + QDir::toNativeSeparators(path) +
           u"\n请选择其他位置（例如“下载”文件夹）。"_s;
}

} // namespace shopshell
