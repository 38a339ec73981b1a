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

} // namespace shopshell
