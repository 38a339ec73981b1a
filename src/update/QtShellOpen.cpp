#include "QtShellOpen.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace shopshell {

bool QtShellOpen::open(const QString& path)
{
    const QFileInfo info(path);
#ifndef Q_OS_WIN
    // The desktop's "open" would show a program in an editor: a program is started instead.
    if (info.isFile() && info.isExecutable())
        return startProgram(info.absoluteFilePath());
#endif
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
}

bool QtShellOpen::startProgram(const QString& path)
{
    return QProcess::startDetached(path, {});
}

} // namespace shopshell
