#include "SafeFile.h"

#include "AccessRefusal.h"

#include <QFile>
#include <QRandomGenerator>

#ifdef _WIN32
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>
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
    return systemErrorText(error);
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

// The file's descriptor.
struct InputFile::Handle
{
    int fd = -1;
};

InputFile::InputFile() = default;

InputFile::~InputFile()
{
    if (m_handle)
        ::close(m_handle->fd);
}

bool InputFile::open(const QString& path)
{
    m_path = path;
    const int fd = openRegular(path, O_RDONLY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return false;
        if (refusedAsNotRegular(error))
            fail(notRegularText(path));
        if (error == EACCES || error == EPERM)
            fail(readRefusedText(readRefusalOf(path)));
        fail(u"无法读取文件“"_s + path + u"”："_s + systemReason(error));
    }
    m_handle = std::make_unique<Handle>(Handle{fd});
    return true;
}

qint64 InputFile::readAt(qint64 offset, char* data, qint64 size)
{
    for (;;) {
        const ssize_t n = ::pread(m_handle->fd, data, size_t(size), off_t(offset));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            fail(u"无法读取文件“"_s + m_path + u"”："_s + systemReason(errno));
    }
}

// The folder's descriptor, the new file's and the names of both files in the folder.
struct Replacement::State
{
    int dir = -1;
    int fd = -1;
    QByteArray name;
    QByteArray temp;
};

Replacement::Replacement(const QString& path, unsigned newMode)
    : m_path(path), m_state(std::make_unique<State>())
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString folder = slash < 0 ? u"."_s : slash == 0 ? u"/"_s : path.first(slash);
    m_state->name = QFile::encodeName(slash < 0 ? path : path.sliced(slash + 1));
    const QByteArray& name = m_state->name;
    if (name.isEmpty() || name == "." || name == "..")
        fail(notRegularText(path));

    // Everything happens relative to the folder's descriptor: the new file is made in the
    // same folder as the old one and renamed over it there, never anywhere else.
    m_state->dir =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_state->dir < 0)
        refused(errno);
    struct stat old
    {
    };
    const bool exists = ::fstatat(m_state->dir, name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        discard();
        fail(notRegularText(path));
    }
    for (int attempt = 0; attempt < 16 && m_state->fd < 0; ++attempt) {
        m_state->temp =
            '.' + name + ".tmp-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        m_state->fd = ::openat(m_state->dir, m_state->temp.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               exists ? 0600 : mode_t(newMode));
        if (m_state->fd < 0 && errno != EEXIST)
            break;
    }
    if (m_state->fd < 0) {
        m_state->temp.clear();
        refused(errno);
    }
    if (exists) {
        // The replacement keeps what the old file was: its mode, and (when root rewrites a
        // file such as the admin settings) its owner and group.
        bool ok = ::fchmod(m_state->fd, old.st_mode & 07777) == 0;
        if (ok && ::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0))
            ok = ::fchown(m_state->fd, old.st_uid, old.st_gid) == 0;
        if (!ok)
            refused(errno);
    }
}

Replacement::~Replacement()
{
    discard();
}

// Removes the new file (when not renamed yet) and closes what is open.
void Replacement::discard()
{
    if (m_state->fd >= 0)
        ::close(m_state->fd);
    if (!m_state->temp.isEmpty())
        ::unlinkat(m_state->dir, m_state->temp.constData(), 0);
    if (m_state->dir >= 0)
        ::close(m_state->dir);
    m_state->fd = m_state->dir = -1;
    m_state->temp.clear();
}

void Replacement::refused(int error)
{
    discard();
    fail(u"无法写入文件“"_s + m_path + u"”："_s + systemReason(error));
}

void Replacement::write(const char* data, qsizetype size)
{
    if (m_state->fd < 0)
        fail(u"无法写入文件“"_s + m_path + u"”"_s);
    while (size > 0) {
        const ssize_t n = ::write(m_state->fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            refused(n < 0 ? errno : EIO);
        data += n;
        size -= n;
    }
}

void Replacement::commit()
{
    if (m_state->fd < 0)
        fail(u"无法写入文件“"_s + m_path + u"”"_s);
    if (::fsync(m_state->fd) != 0)
        refused(errno);
    const int fd = m_state->fd;
    m_state->fd = -1;
    if (::close(fd) != 0)
        refused(errno);
    if (::renameat(m_state->dir, m_state->temp.constData(), m_state->dir,
                   m_state->name.constData()) != 0)
        refused(errno);
    m_state->temp.clear();
    ::fsync(m_state->dir); // the rename itself survives a power cut
    discard();
}

// The scratch file's descriptor.
struct ScratchFile::Handle
{
    int fd = -1;
};

ScratchFile::ScratchFile(const QString& folder) : m_folder(folder)
{
    const QByteArray name = QFile::encodeName(folder.isEmpty() ? u"."_s : folder);
    // Without a name from the start where the file system allows it; otherwise made under a
    // random name and unlinked at once, so that only the descriptor holds it.
    int fd = ::open(name.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        const QByteArray temp =
            name + "/.scratch-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        fd = ::open(temp.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::unlink(temp.constData());
        else if (errno != EEXIST)
            break;
    }
    if (fd < 0)
        fail(u"无法写入文件夹“"_s + folder + u"”："_s + systemReason(errno));
    m_handle = std::make_unique<Handle>(Handle{fd});
}

ScratchFile::~ScratchFile()
{
    ::close(m_handle->fd);
}

qint64 ScratchFile::append(QByteArrayView bytes)
{
    const qint64 at = m_size;
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::pwrite(m_handle->fd, data, size_t(left), off_t(m_size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(u"无法写入文件夹“"_s + m_folder + u"”："_s + systemReason(n < 0 ? errno : EIO));
        data += n;
        left -= n;
        m_size += n;
    }
    return at;
}

QByteArray ScratchFile::read(qint64 offset, qsizetype size) const
{
    QByteArray bytes(size, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(m_handle->fd, bytes.data() + done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(u"无法读取文件夹“"_s + m_folder + u"”中的临时文件："_s +
                 systemReason(n < 0 ? errno : EIO));
        done += n;
    }
    return bytes;
}

#else

struct InputFile::Handle
{
    QFile file;
};

InputFile::InputFile() = default;

InputFile::~InputFile() = default;

bool InputFile::open(const QString& path)
{
    m_path = path;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return false;
    if (info.isSymLink() || !info.isFile())
        fail(notRegularText(path));
    m_handle = std::make_unique<Handle>();
    m_handle->file.setFileName(path);
    if (!m_handle->file.open(QIODevice::ReadOnly))
        fail(u"无法读取文件“"_s + path + u"”："_s + m_handle->file.errorString());
    return true;
}

qint64 InputFile::readAt(qint64 offset, char* data, qint64 size)
{
    const qint64 n = m_handle->file.seek(offset) ? m_handle->file.read(data, size) : -1;
    if (n < 0)
        fail(u"无法读取文件“"_s + m_path + u"”："_s + m_handle->file.errorString());
    return n;
}

struct Replacement::State
{
    explicit State(const QString& path) : out(path) {}
    QSaveFile out;
};

Replacement::Replacement(const QString& path, unsigned) : m_path(path)
{
    const QFileInfo info(path);
    if ((info.exists() || info.isSymLink()) && (info.isSymLink() || !info.isFile()))
        fail(notRegularText(path));
    m_state = std::make_unique<State>(path);
    m_state->out.setDirectWriteFallback(false);
    if (!m_state->out.open(QIODevice::WriteOnly))
        refused(0);
}

Replacement::~Replacement()
{
    discard();
}

void Replacement::discard()
{
    if (m_state && m_state->out.isOpen())
        m_state->out.cancelWriting();
}

void Replacement::refused(int)
{
    const QString reason = m_state ? m_state->out.errorString() : QString();
    discard();
    fail(u"无法写入文件“"_s + m_path + u"”："_s + reason);
}

void Replacement::write(const char* data, qsizetype size)
{
    if (m_state->out.write(data, size) != size)
        refused(0);
}

void Replacement::commit()
{
    if (!m_state->out.commit())
        refused(0);
}

struct ScratchFile::Handle
{
    QTemporaryFile file;
};

ScratchFile::ScratchFile(const QString& folder) : m_folder(folder)
{
    m_handle = std::make_unique<Handle>();
    m_handle->file.setFileTemplate(folder + u"/.scratch-XXXXXX"_s);
    if (!m_handle->file.open())
        fail(u"无法写入文件夹“"_s + folder + u"”："_s + m_handle->file.errorString());
}

ScratchFile::~ScratchFile() = default;

qint64 ScratchFile::append(QByteArrayView bytes)
{
    const qint64 at = m_size;
    if (!m_handle->file.seek(at) ||
        m_handle->file.write(bytes.data(), bytes.size()) != bytes.size())
        fail(u"无法写入文件夹“"_s + m_folder + u"”："_s + m_handle->file.errorString());
    m_size += bytes.size();
    return at;
}

QByteArray ScratchFile::read(qint64 offset, qsizetype size) const
{
    QByteArray bytes;
    if (m_handle->file.seek(offset))
        bytes = m_handle->file.read(size);
    if (bytes.size() != size)
        fail(u"无法读取文件夹“"_s + m_folder + u"”中的临时文件："_s + m_handle->file.errorString());
    return bytes;
}

#endif

std::optional<QByteArray> read(const QString& path)
{
    InputFile in;
    if (!in.open(path))
        return std::nullopt;
    QByteArray bytes;
    char buffer[65536];
    while (const qint64 n = in.readAt(bytes.size(), buffer, sizeof buffer))
        bytes.append(buffer, n);
    return bytes;
}

void replace(const QString& path, const QByteArray& bytes, unsigned newMode)
{
    Replacement out(path, newMode);
    out.write(bytes.constData(), bytes.size());
    out.commit();
}

} // namespace shopshell::safefile
