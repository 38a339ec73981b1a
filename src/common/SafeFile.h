#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace shopshell {

// A file of the program's own that could not be opened, read or written. The text is for
// the user (Chinese) and names the file.
class FileAccessError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The program's own files (settings and their lock files, finger.fpl, the single-instance
// lock, modules and their signatures, downloads) are opened as regular files only: a
// symbolic link, a FIFO, a device or a folder in a file's place is refused at once, never
// followed, waited on or written through. Whatever folder arrangement another user has made
// (a shared portable folder, a link planted beside a file), a write can then only replace the
// file itself, inside its own folder.
namespace safefile {

// The refusal text for a path that is not a regular file.
QString notRegularText(const QString& path);

// The whole file; nothing when it does not exist (also when a folder on its path is missing).
// Throws FileAccessError for a link, a FIFO, a device or a folder, and when it cannot be read.
std::optional<QByteArray> read(const QString& path);

// Replaces the file with `bytes`: a new file is written and synced beside it (same folder)
// and renamed over it. An existing file keeps its mode (and, for root, its owner and group);
// a new one gets `newMode` less the umask. Throws FileAccessError (nothing changed) when the
// path holds anything but a regular file or the folder refuses the write.
void replace(const QString& path, const QByteArray& bytes, unsigned newMode = 0666);

// A regular file read piece by piece, so that a large file is never held whole.
class InputFile
{
public:
    InputFile();
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens the file; false when it does not exist (also when a folder on its path is
    // missing). Throws FileAccessError for a link, a FIFO, a device or a folder, and when it
    // cannot be opened.
    bool open(const QString& path);
    // Reads up to `size` bytes at `offset` into `data`; the number read, 0 at the end.
    // Throws FileAccessError when the file cannot be read.
    qint64 readAt(qint64 offset, char* data, qint64 size);

private:
    QString m_path;
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};

// The replacement of a file written piece by piece: the same as replace(), with the bytes
// handed over in as many pieces as the caller likes (nothing of the file is held here). The
// new file only takes the old one's place with commit(); destroying the object before
// removes the new file and leaves the old one as it was.
class Replacement
{
public:
    // Makes the new file beside `path`. Throws FileAccessError (nothing changed) when the
    // path holds anything but a regular file or the folder refuses the write.
    explicit Replacement(const QString& path, unsigned newMode = 0666);
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Throws FileAccessError when the bytes cannot be written.
    void write(const char* data, qsizetype size);
    // Syncs the new file and renames it over the old one (the folder synced after).
    // Throws FileAccessError when that fails: the old file stays then.
    void commit();

private:
    [[noreturn]] void refused(int error);
    void discard();

    QString m_path;
    struct State;
    std::unique_ptr<State> m_state;
};

// A file without a name in a folder, for data too large to keep in memory for a while: it
// goes with the object, and a process that dies leaves nothing of it behind. Bytes are
// appended and read back at the offsets append() gave.
class ScratchFile
{
public:
    // Throws FileAccessError when the folder refuses it.
    explicit ScratchFile(const QString& folder);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Appends the bytes; their offset. Throws FileAccessError.
    qint64 append(QByteArrayView bytes);
    // `size` bytes at `offset`. Throws FileAccessError.
    QByteArray read(qint64 offset, qsizetype size) const;

private:
    QString m_folder;
    qint64 m_size = 0;
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};

// Creates the folder and any missing folder above it, each new one with `mode` (0700: the
// user's own) in the mkdir call itself. Folders that exist are left as they are. False with
// errno set when one cannot be made.
bool makeFolders(const QString& path, unsigned mode = 0700);

#ifndef _WIN32
// Opens the folder `path` one name at a time, from "/" (or the working folder for a relative
// path), each with openat(O_NOFOLLOW | O_DIRECTORY) relative to the folder before it: a link
// on the way is followed only where root alone could have placed it (the link is root's, in
// a folder that is root's and writable by root only, as the kernel's protected-symlinks rule
// reasons), so a /home that is a link works while a link a user planted in a folder of the
// path is refused (errno ELOOP). Gives an O_PATH descriptor of the folder, usable with the
// *at() calls, or -1 with errno set.
int openFolder(const QString& path);

// Opens (and with O_CREAT in `flags` creates) the regular file `name` of the folder `dir`
// (a descriptor from openFolder()) as openRegular() does.
int openRegularAt(int dir, const QString& name, int flags, unsigned mode = 0666);

// Splits a path into its folder and its last name ("." for a name without folder).
std::pair<QString, QString> splitPath(const QString& path);

// The account other than root that can write in the folder `dir`, when root works there:
// the folder's owner when it is not root (empty when root owns the folder but its group or
// everybody may write it); nothing when only root may write it or this process is not root.
// Root never creates, replaces or locks a file in such a folder itself (its owner could swap
// names under it); the text of foreignFolderText() says so and names the runuser line.
std::optional<QString> foreignWriter(int dir);
// The refusal names the file root was to write and its folder.
QString foreignFolderText(const QString& file, const QString& owner);
// foreignWriter() of the folder at `folder` (reached as openFolder() reaches it); nothing
// when it cannot be opened.
std::optional<QString> foreignWriterOf(const QString& folder);
// "runuser -u OWNER -- PROGRAM 'ARG'…": the command line root's tools print to be run instead
// as the folder's owner, each argument quoted for the shell.
QString runuserCommand(const QString& owner, const QString& program, const QStringList& args);

// Why the file at `path` may not be trusted by root (a CA file, a key file the admin file
// names): it and every folder above it must belong to root and be writable by root only (as
// sshd's StrictModes). Empty when it may; otherwise a Chinese text naming the file or folder
// and its owner.
QString rootTrustProblem(const QString& path);
// The file's bytes when rootTrustProblem() finds nothing, read from the descriptor that was
// checked; otherwise nothing and the text in `problem`.
std::optional<QByteArray> readRootTrusted(const QString& path, QString* problem);
// "所有者 user:group，权限 0640" of the file at `path` (for the device check's list).
QString fileOwnerAndMode(const QString& path);

// Opens (and with O_CREAT in `flags` creates) a regular file without following a link and
// without waiting on a FIFO: its folders are walked as openFolder() walks them, and O_NOFOLLOW,
// O_NONBLOCK and O_CLOEXEC are added, O_NONBLOCK is cleared again once the descriptor is known
// to be a regular file. Gives the descriptor, or -1 with errno set (ENOENT when it does not
// exist). Anything but a regular file, or a link planted in one of its folders, gives -1 and
// errno ELOOP (a link) or EINVAL (a FIFO, a device, a folder), so callers can word their
// refusal with notRegularText(). Root opening it for writing in a folder another account can
// write gives -1 and errno EPERM (see foreignWriter()).
int openRegular(const QString& path, int flags, unsigned mode = 0666);

// True when errno after openRegular() means "not a regular file" (as opposed to missing or
// refused by permissions).
bool refusedAsNotRegular(int error);
#endif

} // namespace safefile
} // namespace shopshell
