#pragma once

#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace shopshell {

// A write the platform refused (the file or its folder cannot be written), or a name or
// value that cannot be stored in an INI line. Nothing has been written when it is thrown.
class ProfileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Private-profile (INI) access with the Windows semantics: section and key names match
// without regard to case; a missing file, section or key gives the caller's default; a
// key present with nothing after "=" gives the empty text; the first write creates the
// file. Every call is one complete access to the file: nothing is cached between calls.
// A write replaces the file atomically (a new file in the same folder renamed over it), so
// a reader on another thread or process sees the old or the new file, never a mixture. The
// file and its lock file are opened as regular files only (SafeFile.h): a link, a FIFO, a
// device or a folder in their place makes every call, reads included, throw ProfileError
// at once with a text naming it; nothing is read through it or written where it points. Writes are
// serialised within this process and, through a lock on "<file>.lock" beside the file that
// the system releases when a process dies, between processes: two threads or programs
// never lose each other's update. Root's lock file is root's own and 0600, so no other
// account can open it and delay root's write of the admin file; readers take no lock. A new
// settings file is made 0600; the folders of its path are walked as SafeFile.h walks them,
// and root writes no file in a folder another account can write.
//
// Reading accepts what Windows tools write: CRLF or LF line ends, UTF-16 with a byte-order
// mark, UTF-8 (with or without a mark) and, where the bytes are not valid UTF-8, the ANSI
// code page (CP936). Blanks around names and values are ignored, a value in matching single
// or double quotes is read without them, lines starting with ";" are comments, and lines
// without "=" are ignored. When a section or a key occurs more than once, the first one
// counts (reads, writes and key lists alike).
//
// Writing keeps every other line as it was, keeps a UTF-16 or UTF-8-with-mark file in its
// form and a CRLF file with CRLF; everything else (new files, files read as CP936) is
// written as UTF-8 with LF line ends.
//
// Files are read and written a piece at a time, never held whole: a call holds about one
// line of the file besides what it is given and what it returns, so a library of hundreds
// of megabytes is read and rewritten in a few megabytes of memory.
namespace profile {

QString read(const QString& file, const QString& section, const QString& key,
             const QString& defaultValue);

// Several keys of one section in one access, in the order given; each pair is key and
// default.
QStringList readMany(const QString& file, const QString& section,
                     const std::vector<std::pair<QString, QString>>& keysAndDefaults);

// Throws ProfileError when the platform refuses the write, or when the section or key name
// is empty or the text would break the line structure (a line break anywhere, "]" in a
// section name, "=" in a key name, a key name starting with ";" or "[").
void write(const QString& file, const QString& section, const QString& key, const QString& value);

// Several key = value pairs of one section in one access, in the order given (keys
// already present keep their place, new ones are appended in this order after the last
// line of the section). Linear in the size of the file plus the number of pairs.
void writeMany(const QString& file, const QString& section,
               const std::vector<std::pair<QString, QString>>& keysAndValues);

// The keys of a section in file order, each once, as spelled in the file (empty when the
// file or section is missing).
QStringList keys(const QString& file, const QString& section);

// Calls `visit` with each key of a section in file order, each once, as spelled in the file,
// and its value (what read() gives for it), in one access that holds one line at a time.
// An error `visit` throws ends the access and goes to the caller.
void forEachEntry(const QString& file, const QString& section,
                  const std::function<void(const QString& key, const QString& value)>& visit);

// The value of a key; when it is missing or empty, `makeValue()` is written under it and
// returned. Reading and writing are one access under the write lock, so two processes
// asking at once get the same value (one of them makes it). Throws ProfileError like write.
QString readOrCreate(const QString& file, const QString& section, const QString& key,
                     const std::function<QString()>& makeValue);

// Removes one key (nothing happens when it is missing). Throws ProfileError on a refused
// write.
void remove(const QString& file, const QString& section, const QString& key);

// Removes several keys of one section in one access (keys that are missing are passed
// over; nothing is written when none is present). Linear in the size of the file plus the
// number of keys. Throws ProfileError on a refused write or an invalid name; nothing is
// removed then.
void removeMany(const QString& file, const QString& section, const QStringList& keys);

// The changes of one section for changeSections().
struct SectionChanges
{
    QString section;
    // key = value pairs as writeMany() takes them.
    std::vector<std::pair<QString, QString>> writes;
    // Keys to remove as removeMany() takes them; none of them among `writes`.
    QStringList removals;
    // When set, a key of `writes` is written only when this returns true for its key and
    // the value the file holds now (a null text when the key is missing), read in the same
    // access: for a value that may only rise.
    std::function<bool(const QString& key, const QString& current)> writeIf;
    // When set, the value of writes[i] is valueOf(i), asked for when its line is written
    // (the texts in `writes` are not used): values too large to hold together in memory are
    // then held one at a time. A value with a line break throws ProfileError there.
    std::function<QString(std::size_t i)> valueOf;
};

// Several sections changed in one access and one rewrite of the file (none when nothing
// changes): the file ends up as if writeMany() were called for each entry in order, then
// removeMany() for each entry. The entries name different sections. The old file is read
// and the new one written line by line (memory: the changes, not the file); linear in the
// size of the file plus the changes. Throws ProfileError like write(); nothing is written
// then.
void changeSections(const QString& file, const std::vector<SectionChanges>& changes);

// Deletes the file under its write lock, so that a write in progress (which would bring
// it back) ends first. True when the file is gone afterwards, also when it was missing.
// Throws ProfileError when the lock is not given.
bool removeFile(const QString& file);

// Holds the write lock of `file`, the one every write above takes for its access, across
// several calls of this thread: other threads and processes write the file before or after
// them, never between. This thread's writes to the file go ahead under it. Throws
// ProfileError when the lock is not given (like a write).
class WriteLock
{
public:
    explicit WriteLock(const QString& file);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    struct Held;
    std::unique_ptr<Held> m_held;
};

} // namespace profile
} // namespace shopshell
