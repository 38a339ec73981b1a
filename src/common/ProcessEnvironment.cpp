#include "ProcessEnvironment.h"

#include "AppDir.h"

#include <QCoreApplication>
#include <QFile>

#include <mutex>
#include <optional>

namespace shopshell {

namespace {

std::mutex& environmentMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<QProcessEnvironment>& kept()
{
    static std::optional<QProcessEnvironment> environment;
    return environment;
}

} // namespace

void nameRuntimeFolderForQt()
{
    {
        const std::lock_guard lock(environmentMutex());
        if (!kept())
            kept() = QProcessEnvironment::systemEnvironment();
    }
    // A portable build's folders are the executable's, known once the application object
    // exists; an installed build's come from the account database.
    if (!isInstalledBuild() && !QCoreApplication::instance())
        return;
    const QString runtime = runtimeDir();
    if (!runtime.isEmpty())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
}

QProcessEnvironment startingEnvironment()
{
    const std::lock_guard lock(environmentMutex());
    return kept() ? *kept() : QProcessEnvironment::systemEnvironment();
}

} // namespace shopshell
