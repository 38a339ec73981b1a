/*
 * Opens, reads and replaces files so that a link, FIFO, device or folder standing where a regular
 * file is expected is refused, never used. There is one branch for POSIX and one for Windows. On
 * POSIX, openFolder reaches each folder name by name through descriptors and follows a link only
 * when root alone could have made it. openRegularAt checks the entry's type before and after
 * opening it, and foreignWriter stops root from writing in a folder another account can write.
 * Replacement makes a new file beside the target, which must be written and then committed or else
 * is removed. readRootTrusted reads a file only when it and every folder above it are root's
 * alone. Every failure throws FileAccessError with a text naming the path.
 */
#include "SafeFile.h"

#include "AccessRefusal.h"

#include <QFile>
#include <QRandomGenerator>

#ifdef _WIN32
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>
#else
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace shopshell::safefile {

// The refusal text shared by InputFile::open, Replacement and readRootTrusted whenever the entry
// is not a regular file.
QString notRegularText(const QString& path)
{
    return u"文件“"_s + path +
           u"”不是普通文件（是链接、管道、设备或文件夹），为安全起见已拒绝使用。"_s;
}

namespace {

// Every failure in this file ends here, so callers see only FileAccessError, its text converted to
// UTF-8.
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

// The errno values the opens here give when the name is a link, a folder, a device or a FIFO
// rather than a regular file. Callers then show notRegularText instead of a system reason.
bool refusedAsNotRegular(int error)
{
    return error == ELOOP || error == EINVAL || error == EISDIR || error == ENXIO ||
           error == ENODEV || error == EMLINK;
}

// Splits at the last "/". For example "a" gives (".", "a"), "/a" gives ("/", "a") and "/x/y" gives
// ("/x", "y"). A trailing slash leaves an empty last name, which openRegularAt and Replacement
// refuse.
std::pair<QString, QString> splitPath(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return {u"."_s, path};
    return {slash == 0 ? u"/"_s : path.first(slash), path.sliced(slash + 1)};
}

namespace {

// Closes a descriptor when it goes.
struct Fd
{
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes the descriptor held now before taking the new one.
    void reset(int f)
    {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }
    // Hands the descriptor out; this Fd no longer closes it.
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Root's and writable by root only: nobody else could have changed what it holds.
bool rootOnly(const struct stat& st)
{
    // Group write counts only when the group is root's. So mode 0775 with root:root passes, 0775
    // with root:staff fails, and any file owned by another uid fails.
    return st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0 &&
           ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
}

// The names of a path, in order; "." and empty names dropped.
void appendNames(std::deque<QByteArray>& names, const QByteArray& path, bool front)
{
    // With front set, a link's target is put ahead of the names still to walk. For example,
    // remaining [c] and target "x/y" become [x, y, c]. ".." is kept and walked as a real name.
    std::deque<QByteArray> parts;
    for (const QByteArray& part : path.split('/')) {
        if (!part.isEmpty() && part != ".")
            parts.push_back(part);
    }
    if (front)
        names.insert(names.begin(), parts.begin(), parts.end());
    else
        names.insert(names.end(), parts.begin(), parts.end());
}

// Falls back to the number when the account has no passwd entry.
QString accountName(uid_t uid)
{
    const struct passwd* account = ::getpwuid(uid);
    if (account && account->pw_name)
        return QString::fromLocal8Bit(account->pw_name);
    return QString::number(uid);
}

} // namespace

// Gives an O_PATH descriptor of the folder, which the caller must close, or -1 with errno set. A
// relative path starts at "." and an empty path means ".". For example, "/etc/app" starts at "/"
// and walks [etc, app].
int openFolder(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path.isEmpty() ? u"."_s : path);
    std::deque<QByteArray> names;
    appendNames(names, encoded, false);
    Fd dir(::open(encoded.startsWith('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return -1;
    // Counts links over the whole walk, not per name, so a cycle ends after 40 with ELOOP.
    int links = 0;
    while (!names.empty()) {
        const QByteArray name = names.front();
        names.pop_front();
        // O_PATH with O_NOFOLLOW opens a link itself: what was opened is then looked at
        // through the descriptor, so the name cannot be swapped between look and use.
        Fd next(::openat(dir.fd, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st
        {
        };
        if (next.fd < 0 || ::fstat(next.fd, &st) != 0)
            return -1;
        // A folder becomes the new base, and reset closes the previous one.
        if (S_ISDIR(st.st_mode)) {
            dir.reset(next.release());
            continue;
        }
        // A regular file or other entry in the middle of the path cannot be walked through.
        if (!S_ISLNK(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        struct stat holder
        {
        };
        // A link is followed only where root alone could have made it.
        if (++links > 40 || st.st_uid != 0 || ::fstat(dir.fd, &holder) != 0 || !rootOnly(holder)) {
            // A link that is not trusted and a walk that uses too many links both give ELOOP;
            // readRootTrusted and Replacement read ELOOP as a link root did not make.
            errno = ELOOP;
            return -1;
        }
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        // An empty name with a descriptor reads the link that the descriptor itself refers to. A
        // result filling the whole buffer may be cut short, so it is refused.
        const ssize_t n = ::readlinkat(next.fd, "", target.data(), target.size());
        if (n <= 0 || n >= target.size()) {
            errno = ELOOP;
            return -1;
        }
        target.truncate(n);
        // A relative target continues from the folder that held the link. For example, in /a a
        // link b to "../c" makes the walk go through "..", then "c", from /a.
        appendNames(names, target, true);
        // An absolute target restarts the walk at "/".
        if (target.startsWith('/')) {
            dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (dir.fd < 0)
                return -1;
        }
    }
    return dir.release();
}

// Gives nullopt when the caller is not root or the folder is root's alone. Otherwise it gives the
// owning account, or an empty text when root owns a folder others can write or when fstat fails.
// An empty text is still a value, so callers testing it as a bool refuse then too.
std::optional<QString> foreignWriter(int dir)
{
    if (::geteuid() != 0)
        return std::nullopt;
    struct stat st
    {
    };
    if (::fstat(dir, &st) != 0)
        return QString();
    if (rootOnly(st))
        return std::nullopt;
    return st.st_uid == 0 ? QString() : accountName(st.st_uid);
}

// A folder that cannot be opened gives nullopt: nothing is reported for it.
std::optional<QString> foreignWriterOf(const QString& folder)
{
    const int dir = openFolder(folder);
    if (dir < 0)
        return std::nullopt;
    std::optional<QString> owner = foreignWriter(dir);
    ::close(dir);
    return owner;
}

// Each argument goes in single quotes with an inner ' written as '\'' so a shell reads it as one
// word; "it's" becomes 'it'\''s'. The owner and the program are put in as given.
QString runuserCommand(const QString& owner, const QString& program, const QStringList& args)
{
    QString line = u"runuser -u "_s + owner + u" -- "_s + program;
    for (const QString& arg : args)
        line += u" '"_s + QString(arg).replace(u"'"_s, u"'\\''"_s) + u'\'';
    return line;
}

// With an empty owner the text says only that other accounts can write the folder; with an owner
// it also suggests running the command as that account.
QString foreignFolderText(const QString& file, const QString& owner)
{
    const QString folder = splitPath(file).first;
    const QString start = u"无法写入文件“"_s + file + u"”：文件夹“"_s + folder;
    if (owner.isEmpty())
        return start +
               u"”可由 root 以外的账户写入，root 不在其中创建或替换文件，为安全起见已拒绝。"_s;
    return start + u"”属于账户 "_s + owner +
           u"，root 不在其中创建或替换文件，为安全起见已拒绝；请以该账户执行：runuser -u "_s +
           owner + u" -- …"_s;
}

namespace {

// Opens the file at `path` for reading as openRegular() does, but also through a link in its
// last name that root alone could have made. Gives the descriptor and the folder's, or -1.
int openForTrust(QString path, Fd& dir)
{
    // Each round walks the folder again through openFolder and looks at the last name without
    // following it. When it is not a link, or is missing, it opens the name read-only, and openat
    // then reports ENOENT. A root-made link's target, joined to its folder when relative, starts
    // the next round. That allows up to 41 rounds. On return, dir holds the folder of the final
    // file.
    for (int links = 0; links <= 40; ++links) {
        const auto [folder, name] = splitPath(path);
        dir.reset(openFolder(folder));
        if (dir.fd < 0)
            return -1;
        const QByteArray encoded = QFile::encodeName(name);
        struct stat link
        {
        };
        struct stat holder
        {
        };
        if (::fstatat(dir.fd, encoded.constData(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(link.st_mode))
            return openRegularAt(dir.fd, name, O_RDONLY);
        if (link.st_uid != 0 || ::fstat(dir.fd, &holder) != 0 || !rootOnly(holder)) {
            errno = ELOOP;
            return -1;
        }
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlinkat(dir.fd, encoded.constData(), target.data(), target.size());
        if (n <= 0 || n >= target.size()) {
            errno = ELOOP;
            return -1;
        }
        target.truncate(n);
        const QString next = QFile::decodeName(target);
        path = next.startsWith(u'/') ? next : folder + u'/' + next;
    }
    errno = ELOOP;
    return -1;
}

// Permission and special bits as four octal digits: 0644 gives "0644" and 04755 gives "4755".
QString modeText(const struct stat& st)
{
    return QString::number(st.st_mode & 07777, 8).rightJustified(4, u'0');
}

} // namespace

// Gives the bytes, or nullopt with the reason in *problem when it is given. First the file must be
// root's alone. Then each folder from the final file's own folder up through ".." must be too,
// until "/" is reached. Only then is the content read from the descriptor already checked.
std::optional<QByteArray> readRootTrusted(const QString& path, QString* problem)
{
    const auto refuse = [&](const QString& text) -> std::optional<QByteArray> {
        if (problem)
            *problem = text;
        return std::nullopt;
    };
    if (!path.startsWith(u'/'))
        return refuse(u"文件“"_s + path + u"”不是绝对路径，不予信任。"_s);
    Fd dir;
    const Fd file(openForTrust(path, dir));
    if (file.fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            return refuse(u"文件“"_s + path + u"”的路径中有不是 root 建立的链接，不予信任。"_s);
        return refuse(refusedAsNotRegular(error)
                          ? notRegularText(path)
                          : u"无法读取文件“"_s + path + u"”："_s + systemReason(error));
    }
    struct stat st
    {
    };
    if (::fstat(file.fd, &st) != 0 || !rootOnly(st))
        return refuse(u"文件“"_s + path + u"”属于账户 "_s + accountName(st.st_uid) + u"（权限 "_s +
                      modeText(st) + u"），只有属于 root 且只有 root 能写入的文件才被信任。"_s);
    // Every folder above it, up to "/" through "..": each must be root's and root's only to
    // write, or its owner could put another file in its place.
    QString shown = splitPath(path).first;
    Fd at(::openat(dir.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // 256 levels at most; a deeper tree, or a ".." that cannot be opened or looked at, ends in the
    // uncheckable refusal below.
    for (int depth = 0; at.fd >= 0 && depth < 256; ++depth) {
        struct stat f
        {
        };
        struct stat up
        {
        };
        if (::fstat(at.fd, &f) != 0)
            break;
        if (!rootOnly(f))
            return refuse(u"文件“"_s + path + u"”所在的文件夹“"_s + shown + u"”属于账户 "_s +
                          accountName(f.st_uid) + u"（权限 "_s + modeText(f) +
                          u"），只有属于 root 且只有 root 能写入的文件夹中的文件才被信任。"_s);
        // Opened relative to the current descriptor, so the walk follows the real tree rather than
        // the text of the path.
        const int parent = ::openat(at.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0 || ::fstat(parent, &up) != 0) {
            if (parent >= 0)
                ::close(parent);
            break;
        }
        at.reset(parent);
        if (up.st_dev == f.st_dev && up.st_ino == f.st_ino) {
            // "/" is its own parent: every folder was looked at. The bytes come from the
            // descriptor that was checked, never from the path again.
            QByteArray bytes;
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
                // An interrupted read is retried; only a real error or the end of the file ends
                // the loop.
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return refuse(u"无法读取文件“"_s + path + u"”："_s + systemReason(errno));
                if (n == 0)
                    return bytes;
                bytes.append(buffer, n);
            }
        }
        shown = splitPath(shown).first;
    }
    return refuse(u"文件“"_s + path + u"”上面的文件夹无法检查，不予信任。"_s);
}

// An empty text means trusted; it reads the whole file to decide.
QString rootTrustProblem(const QString& path)
{
    QString problem;
    return readRootTrusted(path, &problem) ? QString() : problem;
}

// For messages only. Plain stat follows links, so it describes what the path points to.
QString fileOwnerAndMode(const QString& path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return u"无法查看："_s + systemReason(errno);
    return u"所有者 "_s + accountName(st.st_uid) + u":"_s +
           [&] {
               const struct group* g = ::getgrgid(st.st_gid);
               return g && g->gr_name ? QString::fromLocal8Bit(g->gr_name)
                                      : QString::number(st.st_gid);
           }() +
           u"，权限 "_s + modeText(st);
}

// The name must be a single entry of the folder. Order: look at the entry without following it;
// refuse a write or create when root would write in a foreign-writable folder; open with
// O_NOFOLLOW; check the descriptor again. A missing entry passes the first check and is created by
// O_CREAT or fails with ENOENT.
int openRegularAt(int dir, const QString& name, int flags, unsigned mode)
{
    const QByteArray encoded = QFile::encodeName(name);
    if (encoded.isEmpty() || encoded == "." || encoded == ".." || encoded.contains('/')) {
        errno = EINVAL;
        return -1;
    }
    // Looked at before opening, so that a device or a FIFO is never opened at all (opening
    // some devices has effects of its own); checked again on the descriptor, which is what
    // counts when the entry is swapped in between.
    struct stat before
    {
    };
    if (::fstatat(dir, encoded.constData(), &before, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(before.st_mode)) {
        errno = S_ISLNK(before.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    // EPERM here is root's write refusal; foreignWriter gives nullopt for other users, so they are
    // never stopped here.
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 && foreignWriter(dir)) {
        errno = EPERM;
        return -1;
    }
    const int fd =
        ::openat(dir, encoded.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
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
    // Blocking mode is restored so that later reads and writes behave normally.
    if (fileFlags >= 0)
        ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
    return fd;
}

// Opens through openFolder, so a link anywhere in the folders is refused unless root made it.
int openRegular(const QString& path, int flags, unsigned mode)
{
    if (path.isEmpty()) {
        errno = ENOENT; // as open("") has it
        return -1;
    }
    const auto [folder, name] = splitPath(path);
    const int dir = openFolder(folder);
    if (dir < 0)
        return -1;
    const int fd = openRegularAt(dir, name, flags, mode);
    // close() may change errno, so openRegularAt's error is kept across it.
    const int error = errno;
    ::close(dir);
    errno = error;
    return fd;
}

// Uses plain mkdir by path, not the descriptor walk. For "/a/b/c" it tries "/a", "/a/b" and
// "/a/b/c"; starting at index 1 skips the leading slash. EEXIST is ignored, so the final stat is
// what proves a folder; an existing file gives ENOTDIR.
bool makeFolders(const QString& path, unsigned mode)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.isEmpty())
        return true;
    // Each folder from the top down, made where it is missing.
    for (qsizetype at = encoded.indexOf('/', 1);; at = encoded.indexOf('/', at + 1)) {
        const QByteArray part = at < 0 ? encoded : encoded.first(at);
        if (!part.isEmpty() && ::mkdir(part.constData(), mode_t(mode)) != 0 && errno != EEXIST)
            return false;
        if (at < 0)
            break;
    }
    struct stat st
    {
    };
    if (::stat(encoded.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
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

// Gives false only when the file or a folder on its path is missing; every other failure throws.
// readAt needs a successful open first.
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
        // A permission refusal is described by the AccessRefusal helpers rather than by errno.
        if (error == EACCES || error == EPERM)
            fail(readRefusedText(readRefusalOf(path)));
        fail(u"无法读取文件“"_s + path + u"”："_s + systemReason(error));
    }
    m_handle = std::make_unique<Handle>(Handle{fd});
    return true;
}

// pread uses no shared file position, so reads at any offset do not disturb each other. It may
// give fewer bytes than asked and gives 0 at the end.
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

// After construction the new file exists open and empty, under ".<name>.tmp-<random hex>" in the
// target's own folder. The old file, when present, must be regular; the folder must not be
// writable by others when the caller is root.
Replacement::Replacement(const QString& path, unsigned newMode)
    : m_path(path), m_state(std::make_unique<State>())
{
    const auto [folder, last] = splitPath(path);
    m_state->name = QFile::encodeName(last);
    const QByteArray& name = m_state->name;
    if (name.isEmpty() || name == "." || name == "..")
        fail(notRegularText(path));

    // Everything happens relative to the folder's descriptor, reached name by name: the new
    // file is made in the same folder as the old one and renamed over it there, never
    // anywhere else, and never through a link someone else planted on the way.
    m_state->dir = openFolder(folder);
    if (m_state->dir < 0) {
        const int error = errno;
        if (error == ELOOP)
            fail(u"文件夹“"_s + folder +
                 u"”的路径中有不是 root 建立的链接，为安全起见已拒绝写入。"_s);
        // A folder that cannot be reached throws through refused(), which closes nothing yet open.
        refused(error);
    }
    if (const std::optional<QString> owner = foreignWriter(m_state->dir)) {
        discard();
        fail(foreignFolderText(path, *owner));
    }
    struct stat old
    {
    };
    const bool exists = ::fstatat(m_state->dir, name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        discard();
        fail(notRegularText(path));
    }
    // O_EXCL never reuses an existing name; up to 16 random names are tried when one is taken, and
    // any other error stops at once.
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
        // Only root can change the owner, and a file already root:root needs no change.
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

// Cleans up first so that the throw leaves no new file behind.
void Replacement::refused(int error)
{
    discard();
    fail(u"无法写入文件“"_s + m_path + u"”："_s + systemReason(error));
}

// Loops over partial writes. A write of 0 bytes counts as EIO. After a refusal the descriptor is
// -1, so later calls throw without a reason.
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

// The data is flushed before the rename, so the name never points at a partly written file after a
// crash. close() is checked because it can report a failed write. renameat within one folder
// descriptor swaps the file in one step.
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
    // The temporary name now holds nothing, so discard() must not unlink it.
    m_state->temp.clear();
    // The rename itself survives a power cut (the walk's descriptor is a path only).
    const int synced = ::openat(m_state->dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (synced >= 0) {
        ::fsync(synced);
        ::close(synced);
    }
    discard();
}

// The scratch file's descriptor.
struct ScratchFile::Handle
{
    int fd = -1;
};

// The file lives only as long as this object: nothing in the folder names it.
ScratchFile::ScratchFile(const QString& folder) : m_folder(folder)
{
    const int dir = openFolder(folder);
    if (dir < 0)
        fail(u"无法写入文件夹“"_s + folder + u"”："_s + systemReason(errno));
    // Without a name from the start where the file system allows it; otherwise made under a
    // random name and unlinked at once, so that only the descriptor holds it.
    int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        const QByteArray temp =
            ".scratch-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        fd = ::openat(dir, temp.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (fd >= 0)
            ::unlinkat(dir, temp.constData(), 0);
        else if (errno != EEXIST)
            break;
    }
    // Kept before close(dir), which may change errno.
    const int error = errno;
    ::close(dir);
    if (fd < 0)
        fail(u"无法写入文件夹“"_s + folder + u"”："_s + systemReason(error));
    m_handle = std::make_unique<Handle>(Handle{fd});
}

ScratchFile::~ScratchFile()
{
    ::close(m_handle->fd);
}

// Gives the offset where the bytes begin. Writing at m_size makes appends independent of the file
// position; appending "abc" to an empty file gives 0, and the next append gives 3.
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

// Reads exactly `size` bytes. Reaching the end first throws as EIO, so the range must lie within
// what append() wrote.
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

// The mode is not used here; QDir makes every missing folder of the path.
bool makeFolders(const QString& path, unsigned)
{
    return QDir().mkpath(path);
}

struct InputFile::Handle
{
    QFile file;
};

InputFile::InputFile() = default;

InputFile::~InputFile() = default;

// The type is looked at by path, then the file is opened by path. A missing name that is not a
// dangling link gives false.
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
    // A failed seek and a failed read both throw; a short read is returned as it is.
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

// QSaveFile writes a temporary file and renames it on commit. Turning off the direct-write
// fallback keeps it from ever writing the target in place. newMode is not used.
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

// cancelWriting drops the temporary file and leaves the target untouched.
void Replacement::discard()
{
    if (m_state && m_state->out.isOpen())
        m_state->out.cancelWriting();
}

// The error number is not used here; the reason comes from QSaveFile.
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

// QTemporaryFile removes the file when the handle goes.
ScratchFile::ScratchFile(const QString& folder) : m_folder(folder)
{
    m_handle = std::make_unique<Handle>();
    m_handle->file.setFileTemplate(folder + u"/.scratch-XXXXXX"_s);
    if (!m_handle->file.open())
        fail(u"无法写入文件夹“"_s + folder + u"”："_s + m_handle->file.errorString());
}

ScratchFile::~ScratchFile() = default;

// Seeks to the end recorded in m_size before each write, so read() can move the position freely in
// between.
qint64 ScratchFile::append(QByteArrayView bytes)
{
    const qint64 at = m_size;
    if (!m_handle->file.seek(at) ||
        m_handle->file.write(bytes.data(), bytes.size()) != bytes.size())
        fail(u"无法写入文件夹“"_s + m_folder + u"”："_s + m_handle->file.errorString());
    m_size += bytes.size();
    return at;
}

// Anything short of `size` bytes throws.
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

// The whole file in 64 KiB pieces; each read starts where the bytes so far end, and a read of 0
// ends the loop. A missing file gives nullopt.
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

// When writing or committing throws, the Replacement's destructor removes the new file and the old
// one stays as it was.
void replace(const QString& path, const QByteArray& bytes, unsigned newMode)
{
    Replacement out(path, newMode);
    out.write(bytes.constData(), bytes.size());
    out.commit();
}

} // namespace shopshell::safefile
