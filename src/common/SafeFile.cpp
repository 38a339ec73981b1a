#include "SafeFile.h"

#include <QFile>
#include <QRandomGenerator>

#ifdef _WIN32
#include <QFileInfo>
#include <QSaveFile>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace shopshell::safefile {

QString notRegularText(const QString& path)
{
    return u"文件“"_s + path +
           u"”不是普通文件（是链接、管道、设备或文件夹），为安全起见已拒绝使用。"_s;
}

namespace {

[[noreturn]] void fail(const QString& text)
{
    throw FileAccessError(text.toStdString());
}

#ifndef _WIN32
QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes all of `bytes`, going on after partial writes and interruptions.
bool writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}
#endif

} // namespace

#ifndef _WIN32

bool refusedAsNotRegular(int error)
{
    return error == ELOOP || error == EINVAL || error == EISDIR || error == ENXIO ||
           error == ENODEV || error == EMLINK;
}

int openRegular(const QString& path, int flags, unsigned mode)
{
    const QByteArray name = QFile::encodeName(path);
    // Looked at before opening, so that a device or a FIFO is never opened at all (opening
    // some devices has effects of its own); checked again on the descriptor, which is what
    // counts when the entry is swapped in between.
    struct stat before
    {
    };
    if (::lstat(name.constData(), &before) == 0 && !S_ISREG(before.st_mode)) {
        errno = S_ISLNK(before.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    const int fd = ::open(name.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat opened
    {
    };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int fileFlags = ::fcntl(fd, F_GETFL);
    if (fileFlags >= 0)
        ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
    return fd;
}

std::optional<QByteArray> read(const QString& path)
{
    const int fd = openRegular(path, O_RDONLY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return std::nullopt;
        if (refusedAsNotRegular(error))
            fail(notRegularText(path));
        fail(u"无法读取文件“"_s + path + u"”："_s + systemReason(error));
    }
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            fail(u"无法读取文件“"_s + path + u"”："_s + systemReason(error));
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    ::close(fd);
    return bytes;
}

void replace(const QString& path, const QByteArray& bytes, unsigned newMode)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString folder = slash < 0 ? u"."_s : slash == 0 ? u"/"_s : path.first(slash);
    const QByteArray name = QFile::encodeName(slash < 0 ? path : path.sliced(slash + 1));
    const auto refused = [&](int error) {
        fail(u"无法写入文件“"_s + path + u"”："_s + systemReason(error));
    };
    if (name.isEmpty() || name == "." || name == "..")
        fail(notRegularText(path));

    // Everything happens relative to the folder's descriptor: the new file is made in the
    // same folder as the old one and renamed over it there, never anywhere else.
    const int dir =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        refused(errno);
    struct stat old
    {
    };
    const bool exists = ::fstatat(dir, name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        ::close(dir);
        fail(notRegularText(path));
    }

    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp =
            '.' + name + ".tmp-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        fd = ::openat(dir, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      exists ? 0600 : mode_t(newMode));
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int error = errno;
        ::close(dir);
        refused(error);
    }
    bool ok = true;
    if (exists) {
        // The replacement keeps what the old file was: its mode, and (when root rewrites a
        // file such as the admin settings) its owner and group.
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        if (ok && ::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0))
            ok = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    }
    ok = ok && writeAll(fd, bytes) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::renameat(dir, temp.constData(), dir, name.constData()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlinkat(dir, temp.constData(), 0);
        ::close(dir);
        refused(error);
    }
    ::fsync(dir); // the rename itself survives a power cut
    ::close(dir);
}

#else

std::optional<QByteArray> read(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    if (info.isSymLink() || !info.isFile())
        fail(notRegularText(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(u"无法读取文件“"_s + path + u"”："_s + file.errorString());
    return file.readAll();
}

void replace(const QString& path, const QByteArray& bytes, unsigned)
{
    const QFileInfo info(path);
    if ((info.exists() || info.isSymLink()) && (info.isSymLink() || !info.isFile()))
        fail(notRegularText(path));
    QSaveFile out(path);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        const QString reason = out.errorString();
        out.cancelWriting();
        fail(u"无法写入文件“"_s + path + u"”："_s + reason);
    }
}

#endif

} // namespace shopshell::safefile
