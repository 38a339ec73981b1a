// Feeds arbitrary bytes as an INI file to the private-profile reader and checks that a write
// into any such file reads back as written.

#include "common/Profile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

const QString& iniPath()
{
    // Memory-backed when possible: every write syncs the file to disk.
    static QTemporaryDir dir(QDir(u"/dev/shm"_s).exists()
                                 ? u"/dev/shm/fuzz_ini-XXXXXX"_s
                                 : QDir::tempPath() + u"/fuzz_ini-XXXXXX"_s);
    static const QString path = dir.filePath(u"fuzz.ini"_s);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString& file = iniPath();
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return 0;
        }
        f.write(reinterpret_cast<const char*>(data), qsizetype(size));
    }
    const QString section = u"SYSTEM"_s;
    profile::read(file, section, u"SCK"_s, u"1"_s);
    const QStringList keys = profile::keys(file, section);
    std::vector<std::pair<QString, QString>> request{{u"SSK"_s, QString()}};
    for (const QString& key : keys) {
        request.emplace_back(key, u"-"_s);
    }
    const QStringList values = profile::readMany(file, section, request);
    if (values.size() != qsizetype(request.size())) {
        std::abort();
    }
    for (qsizetype i = 1; i < values.size(); ++i) {
        // Every listed key is present, so it never reads as the default.
        if (values[i] != profile::read(file, section.toLower(), keys[i - 1], u"-"_s)) {
            std::abort();
        }
    }

    // A write into whatever the file holds reads back, and leaves the other keys alone.
    try {
        profile::write(file, section, u"SCK"_s, u"written"_s);
    } catch (const ProfileError&) {
        return 0;
    }
    if (profile::read(file, section, u"sck"_s, QString()) != u"written"_s) {
        std::abort();
    }
    for (const QString& key : keys) {
        if (key.compare(u"SCK"_s, Qt::CaseInsensitive) != 0 &&
            !profile::keys(file, section).contains(key)) {
            std::abort();
        }
    }
    return 0;
}
