/*
 * Works out where the program's files live. An installed build has its admin folder compiled in
 * and keeps its data under the account's home, looked up in the account database. A portable build
 * uses the executable's folder for both. prepareDataDir creates and checks the data folder,
 * ownPlacesProblem checks fixed entries inside it, and runtimeDir picks the folder for the lock
 * and socket.
 */
#include "AppDir.h"

#include "AccessRefusal.h"
#include "SafeFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#endif

using namespace Qt::StringLiterals;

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
#ifndef SHOPSHELL_ADMIN_DIR
// Without the build definition the string is empty, which makes the build portable.
#define SHOPSHELL_ADMIN_DIR ""
#endif
constexpr char kBuiltAdminDir[] = SHOPSHELL_ADMIN_DIR;

QString withoutTrailingSlash(QString dir)
{
    // Keeps a lone "/"; "/etc/shopshell//" becomes "/etc/shopshell".
    while (dir.size() > 1 && dir.endsWith(u'/'))
        dir.chop(1);
    return dir;
}

#ifndef _WIN32
// The home folder of the account the process runs as, from the account database.
QString accountHome()
{
    const struct passwd* account = ::getpwuid(::getuid());
    // A missing or relative home gives empty, which also makes dataDir empty.
    if (!account || !account->pw_dir || account->pw_dir[0] != '/')
        return {};
    return withoutTrailingSlash(QFile::decodeName(account->pw_dir));
}

// A folder (not a link) that belongs to this account, with no access for group or others.
bool isPrivateFolder(const QByteArray& path)
{
    struct stat st
    {
    };
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

// Creates `path` as 0700 when it is missing; true when it exists as a folder afterwards.
bool makeFolder(const QByteArray& path)
{
    // EEXIST counts as success whatever is there; callers check the type afterwards with lstat.
    if (::mkdir(path.constData(), 0700) == 0 || errno == EEXIST)
        return true;
    return false;
}
#endif
} // namespace

bool isInstalledBuild()
{
    return kBuiltAdminDir[0] != '\0';
}

QString adminDir()
{
    if (isInstalledBuild())
        return withoutTrailingSlash(QString::fromUtf8(kBuiltAdminDir));
    return appDir();
}

QString dataDir()
{
#ifndef _WIN32
    if (isInstalledBuild()) {
        const QString home = accountHome();
        return home.isEmpty() ? QString() : home + u"/.local/share/shopshell"_s;
    }
#endif
    return appDir();
}

QString dataFile(const QString& name)
{
    return dataDir() + u'/' + name;
}

bool prepareDataDir(QString* problem)
{
#ifndef _WIN32
    if (!isInstalledBuild())
        return true;
    const QString home = accountHome();
    const QString folder = dataDir();
    const auto refuse = [&](const QString& text) {
        if (problem)
            *problem = text;
        return false;
    };
    if (home.isEmpty())
        return refuse(u"无法确定当前用户的主文件夹，软件无法保存数据。"_s);
    // The parents a fresh account lacks (.local, .local/share) are made private as well.
    for (const QString& part :
         QStringList{home + u"/.local"_s, home + u"/.local/share"_s, folder}) {
        // Parents first, so each mkdir finds its parent; folders that already exist keep their
        // mode here.
        if (!makeFolder(QFile::encodeName(part)))
            return refuse(u"无法创建数据文件夹“"_s + part + u"”："_s + systemErrorText(errno));
    }
    const QByteArray path = QFile::encodeName(folder);
    struct stat st
    {
    };
    // lstat, so a link at the data folder's place is refused rather than followed.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return refuse(
            u"数据文件夹“"_s + folder +
            u"”不是当前用户自己的文件夹（可能是链接或属于其他用户），为安全起见软件不启动。"_s);
    // Only narrowed when group or other bits are set, e.g. 0755 becomes 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return refuse(u"无法将数据文件夹“"_s + folder + u"”设为仅当前用户可用。"_s);
    return true;
#else
    Q_UNUSED(problem);
    return true;
#endif
}

QString ownPlacesProblem(const QString& dataFolder)
{
#ifndef _WIN32
    const auto place = [&dataFolder](const char* name, struct stat* st) {
        const QString path = dataFolder + u'/' + QLatin1StringView(name);
        return std::make_pair(path, ::lstat(QFile::encodeName(path).constData(), st) == 0);
    };
    struct stat st
    {
    };
    // lstat, so a dangling link at one of these names is reported too.
    for (const char* name : {"set.ini.lock", "finger.fpl", "kq-ways.json", "kq-shifts.json"}) {
        const auto [path, exists] = place(name, &st);
        if (exists && !S_ISREG(st.st_mode))
            return safefile::notRegularText(path) + u"软件不启动：请删除它后再启动。"_s;
    }
    const auto [punches, exists] = place("punches", &st);
    if (exists && (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()))
        return u"“"_s + punches +
               u"”不是当前用户自己的文件夹（是链接、管道、文件或属于其他用户），"
               u"为安全起见软件不启动：请删除它后再启动。"_s;
#else
    Q_UNUSED(dataFolder);
#endif
    return {};
}

QString runtimeDir()
{
#ifndef _WIN32
    // For uid 1000 this is /run/user/1000, used only when it is this account's and mode 0700.
    const QString session = u"/run/user/"_s + QString::number(::getuid());
    if (isPrivateFolder(QFile::encodeName(session)))
        return session;
    const QString data = dataDir();
    if (data.isEmpty())
        return {};
    const QString own = data + u"/run"_s;
    const QByteArray path = QFile::encodeName(own);
    // An existing "run" is not narrowed here; a wider mode makes isPrivateFolder fail and the
    // result empty.
    makeFolder(path);
    if (isPrivateFolder(path))
        return own;
    return {};
#else
    // Windows keeps the lock beside the data.
    return dataDir();
#endif
}

} // namespace shopshell
