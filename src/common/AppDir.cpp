#include "AppDir.h"

#include <QCoreApplication>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace shopshell {

QString appDir()
{
    return QCoreApplication::applicationDirPath();
}

QString appFile(const QString& name)
{
    return appDir() + u'/' + name;
}

namespace {
#ifndef SHOPSHELL_DATA_DIR
#define SHOPSHELL_DATA_DIR ""
#endif
constexpr char kBuiltDataDir[] = SHOPSHELL_DATA_DIR;
} // namespace

bool isInstalledBuild()
{
    return kBuiltDataDir[0] != '\0';
}

QString dataDir()
{
    if (isInstalledBuild()) {
        QString dir = QString::fromUtf8(kBuiltDataDir);
        while (dir.size() > 1 && dir.endsWith(u'/'))
            dir.chop(1);
        return dir;
    }
    return appDir();
}

QString dataFile(const QString& name)
{
    return dataDir() + u'/' + name;
}

void applyDataFolderUmask()
{
#ifndef _WIN32
    if (isInstalledBuild())
        ::umask(S_IRWXO);
#endif
}

} // namespace shopshell
