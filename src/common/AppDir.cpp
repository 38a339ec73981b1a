#include "AppDir.h"

#include <QCoreApplication>

namespace shopshell {

QString appDir()
{
    return QCoreApplication::applicationDirPath();
}

QString appFile(const QString& name)
{
    return appDir() + u'/' + name;
}

QString dataDir()
{
    return appDir();
}

QString dataFile(const QString& name)
{
    return dataDir() + u'/' + name;
}

} // namespace shopshell
