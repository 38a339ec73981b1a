/*
 * Converts text between the program's UTF-16 strings and CP936 bytes through iconv, and builds on
 * that the hex-and-key scrambling of stored settings values, plus hex text, stream, date and
 * machine-identifier helpers. Scrambling works byte by byte: ScrambleText encodes to CP936, XORs
 * each byte with the 8-byte key cycled by position and writes upper-case hex, and UnscrambleText
 * undoes these steps in reverse order. The volume serial is a 32-bit FNV-1a hash of the first
 * identifier found for "/", formatted as eight hex digits by GetDiskSerial. Bad input raises
 * ConversionError; a missing converter or an unusable stream raises std::runtime_error.
 */
#include "TextHelpers.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <iconv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

using namespace Qt::StringLiterals;

namespace shopshell {

namespace {

// Value of one hex digit in either case, or -1 for anything else, which callers treat as invalid.
int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    return -1;
}

constexpr char upperDigits[] = "0123456789ABCDEF";

// Both scramble directions index the key modulo ScrambleKeySize, so any other length is refused
// before use.
void checkKey(const QByteArray& key)
{
    if (key.size() != ScrambleKeySize) {
        throw ConversionError("the scramble key must be 8 bytes long");
    }
}

// One iconv conversion descriptor for one call (iconv state is not shared between threads).
class Converter
{
public:
    // iconv_open reports failure as (iconv_t)-1. It is turned into an exception so that run never
    // works with an unusable descriptor.
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from))
    {
        if (m_cd == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error(std::string("no converter from ") + from + " to " + to);
        }
    }
    ~Converter() { iconv_close(m_cd); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts all of `in`. At an input sequence the target lacks (or a broken one) it
    // appends `replacement` and skips what `skip` says (bytes; 0 ends the conversion).
    template <typename Skip>
    QByteArray run(const char* in, size_t inLeft, const QByteArray& replacement, Skip skip)
    {
        QByteArray out;
        qsizetype used = 0;
        // Starts with room for twice the input plus 16 bytes. An E2BIG result doubles the buffer
        // and retries from where iconv stopped, because iconv advances inPtr and inLeft past what
        // it converted.
        out.resize(qsizetype(inLeft) * 2 + 16);
        char* inPtr = const_cast<char*>(in);
        while (inLeft > 0) {
            char* outPtr = out.data() + used;
            size_t outLeft = size_t(out.size() - used);
            const size_t result = iconv(m_cd, &inPtr, &inLeft, &outPtr, &outLeft);
            used = outPtr - out.data();
            // A result other than -1 means all of the remaining input was converted.
            if (result != static_cast<size_t>(-1)) {
                break;
            }
            if (errno == E2BIG) {
                out.resize(out.size() * 2 + 16);
                continue;
            }
            // EINVAL marks an incomplete sequence at the end of the input: one replacement is
            // written and the conversion ends, because n is then 0. Any other error writes the
            // replacement and skips what skip returns, capped at what is left.
            const bool incomplete = errno == EINVAL;
            // Grows the buffer when the replacement would not fit in the space that remains.
            if (out.size() - used < replacement.size()) {
                out.resize(out.size() * 2 + replacement.size());
            }
            std::memcpy(out.data() + used, replacement.constData(), size_t(replacement.size()));
            used += replacement.size();
            const size_t n = incomplete ? 0 : std::min(inLeft, skip(inPtr, inLeft));
            if (n == 0) {
                break;
            }
            inPtr += n;
            inLeft -= n;
        }
        // Trimmed to the bytes that iconv and the replacements actually wrote.
        out.resize(used);
        return out;
    }

private:
    iconv_t m_cd;
};

#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr const char* nativeUtf16 = "UTF-16LE";
#else
constexpr const char* nativeUtf16 = "UTF-16BE";
#endif
// All toAnsi and fromAnsi conversions use this code page, so scrambled settings values are CP936
// bytes.
constexpr const char* ansiCodePage = "CP936";

// Each byte is XORed into the hash, and the hash is then multiplied by the constant, wrapping
// modulo 2^32.
std::uint32_t fnv1a(const QByteArray& bytes)
{
    std::uint32_t hash = 2166136261u;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// The block device named as the source of the "/" mount, when there is one.
std::optional<dev_t> rootSourceDevice()
{
    // Each mountinfo line has the mount point as its fifth field and, after a lone "-", the
    // filesystem type and then the source. The first "/" line whose source is a block device under
    // /dev wins, and the device number of that node is returned as a second candidate beside
    // stat("/").st_dev.
    QFile mountInfo(u"/proc/self/mountinfo"_s);
    if (!mountInfo.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QList<QByteArray> lines = mountInfo.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // id parent major:minor root mountpoint options... - fstype source superoptions
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5 || fields[4] != "/") {
            continue;
        }
        const qsizetype dash = fields.indexOf("-");
        // The source is the second field after the separator, so dash + 2 must exist.
        if (dash < 0 || dash + 2 >= fields.size()) {
            continue;
        }
        const QByteArray source = fields[dash + 2];
        struct stat st
        {
        };
        if (source.startsWith("/dev/") && stat(source.constData(), &st) == 0 &&
            S_ISBLK(st.st_mode)) {
            return st.st_rdev;
        }
    }
    return std::nullopt;
}

} // namespace

// A Latin-1 unit becomes two upper-case hex digits. A unit above 0xFF is written with as many
// digits as it needs, unpadded: "A" gives "41", U+4E2D gives "4E2D" and U+0100 gives "100".
QString StrToHex(const QString& text)
{
    QString result;
    result.reserve(text.size() * 2);
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit > 0xFF) {
            result += QString::number(unit, 16).toUpper();
        } else {
            result += QLatin1Char(upperDigits[unit >> 4]);
            result += QLatin1Char(upperDigits[unit & 0xF]);
        }
    }
    return result;
}

// Reads each pair of hex digits as one character. A trailing odd digit is ignored, and a pair with
// a non-hex digit gives U+0000, so "414" gives "A".
QString HexToStr(const QString& hex)
{
    QString result;
    const qsizetype pairs = hex.size() / 2;
    result.reserve(pairs);
    for (qsizetype k = 0; k < pairs; ++k) {
        const int high = hexDigit(hex[2 * k].unicode());
        const int low = hexDigit(hex[2 * k + 1].unicode());
        result += QChar(char16_t(high < 0 || low < 0 ? 0 : high * 16 + low));
    }
    return result;
}

// A trailing odd digit is ignored. Each pair is XORed with key byte k mod 8: pair "40" at k 0 with
// key byte 0x01 gives 0x41. A bad pair throws with its 1-based position, so "4G" at the start
// reports position 1.
QByteArray UnscrambleHex(const QByteArray& hex, const QByteArray& key)
{
    checkKey(key);
    const qsizetype pairs = hex.size() / 2;
    QByteArray result;
    result.reserve(pairs);
    for (qsizetype k = 0; k < pairs; ++k) {
        const int high = hexDigit(static_cast<unsigned char>(hex[2 * k]));
        const int low = hexDigit(static_cast<unsigned char>(hex[2 * k + 1]));
        if (high < 0 || low < 0) {
            throw ConversionError("'" + hex.mid(2 * k, 2).toStdString() +
                                  "' is not a valid hexadecimal pair (position " +
                                  std::to_string(2 * k + 1) + ")");
        }
        result += char((high * 16 + low) ^ static_cast<unsigned char>(key[k % ScrambleKeySize]));
    }
    return result;
}

// The inverse of UnscrambleHex: byte 0x41 with key byte 0x01 gives "40", so
// UnscrambleHex(ScrambleBytes(b, k), k) gives back b.
QByteArray ScrambleBytes(const QByteArray& clear, const QByteArray& key)
{
    checkKey(key);
    QByteArray result;
    result.reserve(clear.size() * 2);
    for (qsizetype k = 0; k < clear.size(); ++k) {
        const auto byte = static_cast<unsigned char>(clear[k] ^ key[k % ScrambleKeySize]);
        result += upperDigits[byte >> 4];
        result += upperDigits[byte & 0xF];
    }
    return result;
}

// The hex text passes through toAnsi only to get its bytes, since hex digits are ASCII; the
// unscrambled bytes are then read as CP936.
QString UnscrambleText(const QString& hex, const QByteArray& key)
{
    return fromAnsi(UnscrambleHex(toAnsi(hex), key));
}

// The text becomes CP936 bytes first, so a character CP936 lacks is scrambled as "?".
QString ScrambleText(const QString& clear, const QByteArray& key)
{
    return QString::fromLatin1(ScrambleBytes(toAnsi(clear), key));
}

// The input is the string's UTF-16 units in native byte order. A unit or a valid surrogate pair
// that CP936 lacks becomes one "?", skipping 2 or 4 bytes.
QByteArray toAnsi(const QString& text)
{
    Converter converter(ansiCodePage, nativeUtf16);
    return converter.run(reinterpret_cast<const char*>(text.utf16()), size_t(text.size()) * 2,
                         QByteArrayLiteral("?"), [](const char* at, size_t left) -> size_t {
                             char16_t unit;
                             std::memcpy(&unit, at, 2);
                             // A surrogate pair is one character of the text.
                             if (QChar::isHighSurrogate(unit) && left >= 4) {
                                 char16_t next;
                                 std::memcpy(&next, at + 2, 2);
                                 return QChar::isLowSurrogate(next) ? 4 : 2;
                             }
                             return 2;
                         });
}

// Each undecodable byte becomes one U+FFFD and is skipped on its own. The output is native UTF-16,
// read back two bytes per QChar.
QString fromAnsi(const QByteArray& bytes)
{
    Converter converter(nativeUtf16, ansiCodePage);
    const char16_t replacement = QChar::ReplacementCharacter;
    const QByteArray units =
        converter.run(bytes.constData(), size_t(bytes.size()),
                      QByteArray(reinterpret_cast<const char*>(&replacement), 2),
                      [](const char*, size_t) -> size_t { return 1; });
    return QString(reinterpret_cast<const QChar*>(units.constData()), units.size() / 2);
}

// Reads from position 0 whatever the current position is, and leaves the stream at its end; an
// empty stream gives an empty text.
QString StreamToBase64(QIODevice& stream)
{
    if (!stream.isReadable() || !stream.seek(0)) {
        throw std::runtime_error("the stream cannot be read from its start");
    }
    const QByteArray data = stream.readAll();
    // Base64 without line breaks is the 76-column form with its breaks removed.
    return QString::fromLatin1(data.toBase64());
}

void VariantToStream(const QByteArray& bytes, QIODevice& stream)
{
    // The destructor seeks back to 0 on every exit, including the throws below, so the caller
    // always finds the stream at its start.
    struct Rewind
    {
        QIODevice& device;
        ~Rewind() { device.seek(0); }
    } rewind{stream};
    // Writes over the stream from position 0; any older bytes past bytes.size() are not removed
    // here.
    if (!stream.isWritable() || !stream.seek(0)) {
        throw std::runtime_error("the stream cannot be written from its start");
    }
    if (stream.write(bytes) != bytes.size()) {
        throw std::runtime_error("the stream refused the write: " +
                                 stream.errorString().toStdString());
    }
}

// Accepts a four-digit year, a month and day of one or two digits, and optionally hour:minute with
// optional seconds, with spaces allowed around the whole. A missing time gives midnight and
// missing seconds give 0. Out-of-range parts such as month 13 or hour 24 fail the QDate or QTime
// validity check and throw, like text that does not match.
QDateTime ParseDateTimeText(const QString& text)
{
    static const QRegularExpression pattern(
        uR"(^\s*([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})(?:\s+([0-9]{1,2}):([0-9]{1,2})(?::([0-9]{1,2}))?)?\s*$)"_s);
    const QRegularExpressionMatch match = pattern.match(text);
    if (match.hasMatch()) {
        const QDate date(match.captured(1).toInt(), match.captured(2).toInt(),
                         match.captured(3).toInt());
        QTime time(0, 0);
        if (match.hasCaptured(4)) {
            time = QTime(match.captured(4).toInt(), match.captured(5).toInt(),
                         match.hasCaptured(6) ? match.captured(6).toInt() : 0);
        }
        if (date.isValid() && time.isValid()) {
            return QDateTime(date, time);
        }
    }
    throw ConversionError("'" + text.toStdString() + "' is not a valid date and time");
}

QString FormatVolumeSerial(std::uint32_t serial)
{
    // The high 16 bits come first and then the low 16 bits, each as four zero-padded hex digits,
    // upper-cased: 0x00AB12CD gives "00AB12CD".
    return u"%1%2"_s.arg(serial >> 16, 4, 16, QLatin1Char('0'))
        .arg(serial & 0xFFFF, 4, 16, QLatin1Char('0'))
        .toUpper();
}

std::optional<std::uint32_t> SystemVolumeSerial()
{
    // The filesystem UUID of the volume mounted at "/": the closest thing to a volume
    // serial, the same on every run and after a reboot.
    struct stat root
    {
    };
    // Both device numbers are tried because either may be missing: stat can fail, and the mount
    // source may not be a /dev block device.
    const bool haveRoot = stat("/", &root) == 0;
    const std::optional<dev_t> source = rootSourceDevice();
    if (haveRoot || source) {
        const QDir byUuid(u"/dev/disk/by-uuid"_s);
        // The entries are links to device nodes, and stat follows them, so st_rdev is the linked
        // device. The UUID name is hashed rather than the device number, so the result stays the
        // same as long as the filesystem keeps its UUID.
        const QStringList names = byUuid.entryList(QDir::System | QDir::Files);
        for (const QString& name : names) {
            struct stat device
            {
            };
            const QByteArray path = QFile::encodeName(byUuid.filePath(name));
            if (stat(path.constData(), &device) == 0 && S_ISBLK(device.st_mode) &&
                ((haveRoot && device.st_rdev == root.st_dev) ||
                 (source && device.st_rdev == *source))) {
                // The prefixes "uuid:", "fsid:" and "dev:" keep the hashes of the three sources
                // apart.
                return fnv1a("uuid:" + name.toUtf8());
            }
        }
    }
    // Overlay and other container roots have no UUID link: the filesystem id the kernel
    // reports for "/" is derived from the backing volume and is stable as well.
    struct statfs fs
    {
    };
    if (statfs("/", &fs) == 0) {
        int fsid[2];
        static_assert(sizeof(fsid) == sizeof(fs.f_fsid));
        std::memcpy(fsid, &fs.f_fsid, sizeof(fsid));
        // An all-zero fsid is treated as not reported, and the device number is used instead.
        if (fsid[0] != 0 || fsid[1] != 0) {
            return fnv1a("fsid:" + QByteArray::number(fsid[0]) + ':' + QByteArray::number(fsid[1]));
        }
    }
    if (haveRoot) {
        return fnv1a("dev:" + QByteArray::number(major(root.st_dev)) + ':' +
                     QByteArray::number(minor(root.st_dev)));
    }
    return std::nullopt;
}

// Any exception, or no identifier at all, gives an empty text.
QString GetDiskSerial()
{
    try {
        const std::optional<std::uint32_t> serial = SystemVolumeSerial();
        return serial ? FormatVolumeSerial(*serial) : QString();
    } catch (...) {
        return QString();
    }
}

QString NewGuidText()
{
    // Id128 gives the 32 hex digits without braces or hyphens; they are upper-cased here.
    return QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

} // namespace shopshell
