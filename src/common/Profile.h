#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>
#include <utility>
#include <vector>

namespace shopshell {

// A write the platform refused (the file or its folder cannot be written).
class ProfileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Private-profile (INI) access with the Windows semantics: section and key names match
// without regard to case; a missing file, section or key gives the caller's default; a
// key present with nothing after "=" gives the empty text; the first write creates the
// file. Every call is one complete access to the file: nothing is cached between calls.
// A write replaces the file atomically (temporary file renamed over it), so a reader on
// another thread or process sees the old or the new file, never a mixture.
namespace profile {

QString read(const QString& file, const QString& section, const QString& key,
             const QString& defaultValue);

// Several keys of one section in one access, in the order given; each pair is key and
// default.
QStringList readMany(const QString& file, const QString& section,
                     const std::vector<std::pair<QString, QString>>& keysAndDefaults);

// Throws ProfileError when the platform refuses the write.
void write(const QString& file, const QString& section, const QString& key,
           const QString& value);

// Several key = value pairs of one section in one access, in the order given (keys
// already present keep their place, new ones are appended in this order).
void writeMany(const QString& file, const QString& section,
               const std::vector<std::pair<QString, QString>>& keysAndValues);

// The keys of a section in file order (empty when the file or section is missing).
QStringList keys(const QString& file, const QString& section);

// Removes one key (nothing happens when it is missing). Throws ProfileError on a refused
// write.
void remove(const QString& file, const QString& section, const QString& key);

} // namespace profile
} // namespace shopshell
