#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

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

#ifndef _WIN32
// Opens (and with O_CREAT in `flags` creates) a regular file without following a link and
// without waiting on a FIFO: O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added, O_NONBLOCK is
// cleared again once the descriptor is known to be a regular file. Gives the descriptor, or
// -1 with errno set (ENOENT when it does not exist). Anything but a regular file gives -1 and
// errno ELOOP (a link) or EINVAL (a FIFO, a device, a folder), so callers can word their
// refusal with notRegularText().
int openRegular(const QString& path, int flags, unsigned mode = 0666);

// True when errno after openRegular() means "not a regular file" (as opposed to missing or
// refused by permissions).
bool refusedAsNotRegular(int error);
#endif

} // namespace safefile
} // namespace shopshell
