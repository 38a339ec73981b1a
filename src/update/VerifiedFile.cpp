/*
 * Implements VerifiedFile around one descriptor: open takes it without following a symbolic link,
 * keeps it only for a regular file whose signature verifies, then sorts the file by its first
 * bytes. Every later read, copy and mode change goes through that descriptor with positional
 * reads, so no read position is shared between calls. A move hands the descriptor over and leaves
 * -1 behind, so exactly one object closes it.
 */
#include "VerifiedFile.h"

#include "update/Signature.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shopshell {
namespace {

// Reads `size` bytes at `offset`, retrying when interrupted; the count read (short at the
// end of the file), -1 on an error.
ssize_t readAt(int fd, char* data, size_t size, off_t offset)
{
    // pread reads at the given offset and leaves the file position alone, so readAll, copyTo and
    // open can each start at byte 0 whatever earlier reads did.
    for (;;) {
        const ssize_t got = ::pread(fd, data, size, offset);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // write may take fewer bytes than asked; the loop moves past what was written until size
        // reaches 0, retries an interrupted call, and gives up on any other error.
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += put;
        size -= size_t(put);
    }
    return true;
}

} // namespace

// The source keeps -1, so its destructor and isValid treat it as empty.
VerifiedFile::VerifiedFile(VerifiedFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)), m_kind(other.m_kind)
{
}

VerifiedFile& VerifiedFile::operator=(VerifiedFile&& other) noexcept
{
    if (this != &other) {
        // The old descriptor is closed before the new one is taken, so reassigning does not leave
        // it open; the self check keeps a self-move from closing its own descriptor.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
        m_kind = other.m_kind;
    }
    return *this;
}

VerifiedFile::~VerifiedFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString VerifiedFile::folder() const
{
    return QFileInfo(m_path).absolutePath();
}

QString VerifiedFile::fileName() const
{
    return QFileInfo(m_path).fileName();
}

QByteArray VerifiedFile::readAll() const
{
    QByteArray all;
    char buffer[64 * 1024];
    // An invalid file yields an empty array; end of file (0) or a read error (-1) ends the loop,
    // returning whatever was read before it.
    for (off_t offset = 0; m_fd >= 0;) {
        const ssize_t got = readAt(m_fd, buffer, sizeof buffer, offset);
        if (got <= 0)
            break;
        all.append(buffer, qsizetype(got));
        offset += got;
    }
    return all;
}

bool VerifiedFile::copyTo(const QString& target) const
{
    if (m_fd < 0)
        return false;
    const QByteArray name = QFile::encodeName(target);
    // O_EXCL fails when target already exists and O_NOFOLLOW refuses a symbolic link as the last
    // component, so the copy always lands in a file this call created.
    const int out =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0)
        return false;
    bool ok = true;
    char buffer[64 * 1024];
    for (off_t offset = 0;;) {
        const ssize_t got = readAt(m_fd, buffer, sizeof buffer, offset);
        // A read error or a failed write stops the copy; end of file is checked afterwards, so an
        // empty source still produces an empty copy.
        if (got < 0 || (got > 0 && !writeAll(out, buffer, size_t(got)))) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        offset += got;
    }
    // The mode asked for at creation is narrowed by the umask: the copy is its owner's
    // program whatever the umask says.
    ok = ::fchmod(out, 0700) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    // On any failure the target created above is removed, so no partial copy is left under that
    // name.
    if (!ok)
        ::unlink(name.constData());
    return ok;
}

void VerifiedFile::renamed(const QString& path)
{
    m_path = QFileInfo(path).absoluteFilePath();
}

bool VerifiedFile::makeExecutable() const
{
    struct stat info = {};
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0)
        return false;
    // Example: mode 0644 gives wanted 0755 and fchmod runs; mode 0755 already matches and nothing
    // is changed. The 07777 mask keeps the file-type bits out of the comparison.
    const mode_t wanted = info.st_mode | S_IXUSR | S_IXGRP | S_IXOTH;
    return (info.st_mode & 07777) == (wanted & 07777) || ::fchmod(m_fd, wanted & 07777) == 0;
}

VerifiedFile VerifiedFile::open(const QString& path, const QString& signedName,
                                const QByteArray& signature, const QByteArray& publicKey)
{
    VerifiedFile file;
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return file;
    file.m_fd = fd;
    file.m_path = QFileInfo(path).absoluteFilePath();
    // A regular file only: a FIFO or a device is never "verified" (O_NONBLOCK above keeps
    // the open of a FIFO from waiting).
    struct stat info = {};
    // Returning an empty object destroys `file`, whose destructor closes fd, so a rejected file
    // leaves no descriptor open.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        !verifyDescriptorSignature(fd, signedName, signature, publicKey))
        return {};
    char head[4] = {};
    const ssize_t got = readAt(fd, head, sizeof head, 0);
    // "#!" needs only two bytes, while the ELF check needs all four; a one-byte file or a read
    // error comes out as Other.
    if (got >= 2 && head[0] == '#' && head[1] == '!')
        file.m_kind = Kind::Script;
    else if (got == 4 && head[0] == '\x7f' && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        file.m_kind = Kind::Binary;
    else
        file.m_kind = Kind::Other;
    return file;
}

} // namespace shopshell
