#include "QtShellOpen.h"

#include "common/AppDir.h"
#include "common/ProcessEnvironment.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace shopshell {
namespace {

// Copies older than this are removed when the next one is made: whatever was started from
// them has long opened them (an open file stays readable after its name is gone).
constexpr auto kCopyLifetime = std::chrono::minutes(10);

// `folder` exists as a directory of this user's, mode 0700, not a symbolic link.
bool ensurePrivateFolder(const QString& folder)
{
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info = {};
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
        return false;
    return (info.st_mode & 07777) == 0700 || ::chmod(name.constData(), 0700) == 0;
}

void removeOldCopies(const QString& folder)
{
    const QDateTime before =
        QDateTime::currentDateTimeUtc().addSecs(-std::chrono::seconds(kCopyLifetime).count());
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        if (!entry.isSymLink() && entry.lastModified().toUTC() < before)
            QDir(entry.absoluteFilePath()).removeRecursively();
    }
}

// Starts `program` with no arguments in `folder`, not waiting for it.
bool startDetached(const QString& program, const QString& folder)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments({});
    process.setWorkingDirectory(folder);
    process.setProcessEnvironment(startingEnvironment()); // the session's, not the program's
    return process.startDetached();
}

} // namespace

bool openExternally(const QUrl& url)
{
    // The desktop's opener started with the environment the program was started with (Qt's
    // own would hand on the program's runtime folder); Qt's way where there is none.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return QDesktopServices::openUrl(url);
    QProcess process;
    process.setProgram(opener);
    process.setArguments({url.toString(QUrl::FullyEncoded)});
    process.setProcessEnvironment(startingEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached();
}

QtShellOpen::QtShellOpen(QString privateFolder) : m_privateFolder(std::move(privateFolder)) {}

QString QtShellOpen::privateCopy(const VerifiedFile& file) const
{
    if (!file.isValid())
        return {};
    const QString base =
        m_privateFolder.isEmpty() ? dataDir() + QStringLiteral("/run") : m_privateFolder;
    if (!ensurePrivateFolder(base))
        return {};
    removeOldCopies(base);
    // A new folder of its own for each copy (mkdtemp makes it 0700), under the file's name.
    QByteArray pattern = QFile::encodeName(base + QStringLiteral("/XXXXXX"));
    if (!::mkdtemp(pattern.data()))
        return {};
    const QString target = QFile::decodeName(pattern) + QLatin1Char('/') + file.fileName();
    if (!file.copyTo(target)) {
        QDir(QFile::decodeName(pattern)).removeRecursively();
        return {};
    }
    return target;
}

bool QtShellOpen::startProgram(const VerifiedFile& file)
{
    if (!file.isValid())
        return false;
    if (file.kind() == VerifiedFile::Kind::Binary && file.makeExecutable()) {
        // The child execs the very file the descriptor holds ("/proc/self/fd/N" names it in
        // the child, which inherits the descriptor until the exec has opened the program).
        return startDetached(QStringLiteral("/proc/self/fd/%1").arg(file.descriptor()),
                             file.folder());
    }
    const QString copy = privateCopy(file);
    return !copy.isEmpty() && startDetached(copy, file.folder());
}

bool QtShellOpen::open(const VerifiedFile& file)
{
    if (!file.isValid())
        return false;
    // The desktop's "open" would show a program in an editor: a program is started instead.
    if (file.kind() != VerifiedFile::Kind::Other)
        return startProgram(file);
    const QString copy = privateCopy(file);
    return !copy.isEmpty() && openExternally(QUrl::fromLocalFile(copy));
}

} // namespace shopshell
