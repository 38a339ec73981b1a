#include "Profile.h"

#include "SafeFile.h"
#include "TextHelpers.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace shopshell::profile {

namespace {

enum class Encoding
{
    Utf8,
    Utf8Bom,
    Utf16Le,
    Utf16Be
};

// How much of a file is read at a time. A file is never held whole: what a reader keeps is
// one piece and the line that runs across its end.
constexpr qint64 kPiece = 128 * 1024;

// The lines of an INI file, read and decoded a piece at a time, with the same result as
// decoding the whole file at once: a byte-order mark selects UTF-16 or UTF-8; without one the
// file is UTF-8 when all of it is valid UTF-8, and otherwise in the ANSI code page (CP936).
// The 8-bit forms are decoded in blocks of whole lines (a line end is the byte 0x0A in UTF-8
// and in CP936 alike, never part of another character). The first block beyond ASCII has the
// rest of the file checked before anything of it is handed out; a block that is no UTF-8
// switches to the ANSI code page, which reads the ASCII before it the same.
class LineReader
{
public:
    // Opens the file; false when it is missing. Throws ProfileError for anything but a
    // regular file, or one that cannot be read.
    bool open(const QString& file)
    {
        try {
            return m_in.open(file);
        } catch (const FileAccessError& e) {
            throw ProfileError(e.what());
        }
    }

    // The next line without its line end; false after the last one. The view is valid until
    // the next call.
    bool next(QStringView& line)
    {
        for (;;) {
            const qsizetype end = m_text.indexOf(u'\n', m_pos);
            if (end >= 0 || (m_atEnd && m_pos < m_text.size())) {
                const qsizetype stop = end >= 0 ? end : m_text.size();
                if (end >= 0 && !m_crlfKnown) {
                    m_crlf = end > 0 && m_text[end - 1] == u'\r';
                    m_crlfKnown = true;
                }
                line = QStringView(m_text).sliced(m_pos, stop - m_pos);
                m_pos = stop + (end >= 0 ? 1 : 0);
                if (line.endsWith(u'\r'))
                    line.chop(1);
                return true;
            }
            if (m_atEnd)
                return false;
            fill();
        }
    }

    Encoding encoding() const { return m_encoding; }
    // True when the first line ends with CR LF (known once the first line was read).
    bool crlf() const { return m_crlf; }

private:
    qint64 readAt(qint64 offset, char* data, qint64 size)
    {
        try {
            return m_in.readAt(offset, data, size);
        } catch (const FileAccessError& e) {
            throw ProfileError(e.what());
        }
    }

    // Reads the next piece and decodes what of it can be decoded.
    void fill()
    {
        m_text.remove(0, m_pos); // the lines handed out go; a line not complete yet stays
        m_pos = 0;
        const qsizetype old = m_raw.size();
        m_raw.resize(old + kPiece);
        const qint64 n = readAt(m_offset, m_raw.data() + old, kPiece);
        m_raw.resize(old + n);
        m_offset += n;
        m_atEnd = n == 0;
        if (!m_detected) {
            if (m_raw.size() < 3 && !m_atEnd)
                return;
            qsizetype mark = 0;
            if (m_raw.startsWith("\xFF\xFE")) {
                m_encoding = Encoding::Utf16Le;
                mark = 2;
            } else if (m_raw.startsWith("\xFE\xFF")) {
                m_encoding = Encoding::Utf16Be;
                mark = 2;
            } else if (m_raw.startsWith("\xEF\xBB\xBF")) {
                m_encoding = Encoding::Utf8Bom;
                mark = 3;
            }
            m_raw.remove(0, mark);
            if (m_encoding == Encoding::Utf16Le || m_encoding == Encoding::Utf16Be)
                m_utf16 = QStringDecoder(m_encoding == Encoding::Utf16Le ? QStringDecoder::Utf16LE
                                                                         : QStringDecoder::Utf16BE);
            m_detected = true;
        }
        if (m_utf16.isValid()) {
            m_text += m_utf16.decode(m_raw); // keeps a character split between pieces
            m_raw.clear();
            return;
        }
        const qsizetype cut = m_atEnd ? m_raw.size() : m_raw.lastIndexOf('\n') + 1;
        if (cut <= 0)
            return; // a line longer than the piece: read on
        m_text += decodeBlock(QByteArrayView(m_raw).first(cut));
        m_raw.remove(0, cut);
    }

    QString decodeBlock(QByteArrayView block)
    {
        if (m_encoding == Encoding::Utf8Bom)
            return QString::fromUtf8(block);
        if (!m_ansi) {
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString text = utf8.decode(block);
            // As many characters as bytes: ASCII, the same in every reading of the file.
            if (!utf8.hasError() &&
                (m_utf8Settled || text.size() == block.size() || restIsUtf8(block.size()))) {
                m_utf8Settled = m_utf8Settled || text.size() != block.size();
                return text;
            }
            m_ansi = true; // a file written by a Windows tool in the ANSI code page
        }
        return fromAnsi(block.toByteArray());
    }

    // Whether the file after the block of `blockSize` bytes at the start of m_raw is valid
    // UTF-8, checked in blocks of whole lines.
    bool restIsUtf8(qsizetype blockSize)
    {
        QByteArray carry = m_raw.sliced(blockSize);
        qint64 offset = m_offset;
        for (;;) {
            const qsizetype old = carry.size();
            carry.resize(old + kPiece);
            const qint64 n = readAt(offset, carry.data() + old, kPiece);
            carry.resize(old + n);
            offset += n;
            const qsizetype cut = n == 0 ? carry.size() : carry.lastIndexOf('\n') + 1;
            if (cut > 0) {
                QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                const QString checked = utf8.decode(QByteArrayView(carry).first(cut));
                if (utf8.hasError())
                    return false;
                carry.remove(0, cut);
            }
            if (n == 0)
                return true;
        }
    }

    safefile::InputFile m_in;
    qint64 m_offset = 0;  // of the next piece in the file
    QByteArray m_raw;     // bytes read and not decoded yet
    QString m_text;       // decoded text from the line not handed out yet on
    qsizetype m_pos = 0;  // where that line begins in m_text
    bool m_atEnd = false; // the whole file is read
    bool m_detected = false;
    Encoding m_encoding = Encoding::Utf8;
    QStringDecoder m_utf16;
    bool m_ansi = false;        // decoded in the ANSI code page
    bool m_utf8Settled = false; // the whole file is known to be UTF-8
    bool m_crlf = false;
    bool m_crlfKnown = false;
};

struct Line
{
    enum Kind
    {
        Other,
        Section,
        Key
    };
    Kind kind = Other;
    QStringView name;
    QStringView value;
};

Line classify(QStringView raw)
{
    const QStringView line = raw.trimmed();
    if (line.isEmpty() || line.front() == u';') {
        return {};
    }
    if (line.front() == u'[') {
        const qsizetype close = line.lastIndexOf(u']');
        if (close > 0) {
            return {Line::Section, line.sliced(1, close - 1).trimmed(), {}};
        }
    }
    const qsizetype equals = line.indexOf(u'=');
    if (equals <= 0) {
        return {};
    }
    const QStringView name = line.first(equals).trimmed();
    if (name.isEmpty()) {
        return {};
    }
    return {Line::Key, name, line.sliced(equals + 1).trimmed()};
}

bool sameName(QStringView a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString folded(QStringView name)
{
    return name.toString().toCaseFolded();
}

// A value as the reader gives it: without one pair of matching surrounding quotes.
QString unquoted(QStringView value)
{
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
        return value.sliced(1, value.size() - 2).toString();
    }
    return value.toString();
}

// Visits the key lines of the first section named `section` until `visit` returns false.
// False when the file is missing.
template <typename Visit> bool forEachKey(const QString& file, const QString& section, Visit visit)
{
    LineReader reader;
    if (!reader.open(file))
        return false;
    bool inSection = false;
    QStringView raw;
    while (reader.next(raw)) {
        const Line line = classify(raw);
        if (line.kind == Line::Section) {
            if (inSection)
                break; // later sections of the same name do not count
            inSection = sameName(line.name, section);
        } else if (inSection && line.kind == Line::Key && !visit(line)) {
            break;
        }
    }
    return true;
}

void checkNames(const QString& section, const QString& key)
{
    const auto hasBreak = [](const QString& s) { return s.contains(u'\n') || s.contains(u'\r'); };
    if (section.trimmed().isEmpty() || hasBreak(section) || section.contains(u']')) {
        throw ProfileError("invalid section name '" + section.toStdString() + "'");
    }
    if (key.trimmed().isEmpty() || hasBreak(key) || key.contains(u'=') ||
        key.trimmed().startsWith(u';') || key.trimmed().startsWith(u'[')) {
        throw ProfileError("invalid key name '" + key.toStdString() + "'");
    }
}

void checkValue(const QString& key, const QString& value)
{
    if (value.contains(u'\n') || value.contains(u'\r')) {
        throw ProfileError("the value of '" + key.toStdString() + "' contains a line break");
    }
}
// Serialises writes of this process: each is a read-modify-replace of the whole file. A
// thread holding a WriteLock takes it again for its own writes.
std::recursive_mutex& writeMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// The files whose cross-process lock this thread holds (through a WriteLock).
thread_local QStringList t_lockedFiles;

// Holds an exclusive lock on "<file>.lock" beside the file for one read-modify-replace, so
// two processes (two shells, the shell and shopshell-config) never lose each other's
// writes. The system drops the lock when a process dies, so a crash never leaves the file
// locked. A holder keeps it for one rewrite of the file; a lock that is not given within
// the wait below is reported as a refused write rather than waited for without end.
class CrossProcessLock
{
public:
    explicit CrossProcessLock(const QString& file)
    {
#ifdef Q_OS_UNIX
        // A regular file beside the settings, in the folder reached name by name, never a
        // link or a FIFO: opening it can neither create a file elsewhere nor hang.
        const QString lockFile = file + u".lock"_s;
        const auto [folder, name] = safefile::splitPath(lockFile);
        const int dir = safefile::openFolder(folder);
        if (dir < 0) {
            const int error = errno;
            if (error == ELOOP)
                throw ProfileError(safefile::notRegularText(folder).toStdString());
            throw ProfileError("cannot write " + file.toStdString() + ": cannot open its folder (" +
                               std::strerror(error) + ")");
        }
        if (const std::optional<QString> owner = safefile::foreignWriter(dir)) {
            ::close(dir);
            throw ProfileError(safefile::foreignFolderText(file, *owner).toStdString());
        }
        m_fd = ::geteuid() == 0 ? rootsLock(dir, name) : usersLock(dir, name);
        const int error = errno;
        ::close(dir);
        if (m_fd < 0) {
            if (safefile::refusedAsNotRegular(error))
                throw ProfileError(safefile::notRegularText(lockFile).toStdString());
            throw ProfileError("cannot write " + file.toStdString() +
                               ": cannot open its lock file (" + std::strerror(error) + ")");
        }
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        auto pause = std::chrono::milliseconds(1);
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                ::close(m_fd);
                throw ProfileError("cannot write " + file.toStdString() +
                                   ": another program keeps it locked");
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
#else
        Q_UNUSED(file);
#endif
    }
    ~CrossProcessLock()
    {
#ifdef Q_OS_UNIX
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
#endif
    }
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;

private:
#ifdef Q_OS_UNIX
    // A lock file this user may not write (made by another account in a shared portable
    // folder) still locks when opened for reading.
    static int usersLock(int dir, const QString& name)
    {
        const int fd = safefile::openRegularAt(dir, name, O_CREAT | O_RDWR, 0666);
        if (fd < 0 && errno == EACCES)
            return safefile::openRegularAt(dir, name, O_RDONLY);
        return fd;
    }

    // Root's lock (the admin file's) is root's own and 0600, so no other account can open
    // it, let alone hold it and delay root's write. A lock file another account could open
    // (one made before, 0644) is replaced by a new one first: whoever holds the old one then
    // holds a file nobody locks any more.
    static int rootsLock(int dir, const QString& name)
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const int fd = safefile::openRegularAt(dir, name, O_CREAT | O_RDWR, 0600);
            if (fd < 0)
                return -1;
            struct stat st
            {
            };
            if (::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & 077) == 0)
                return fd;
            ::close(fd);
            const QByteArray encoded = QFile::encodeName(name);
            const QByteArray fresh = '.' + encoded + ".new";
            ::unlinkat(dir, fresh.constData(), 0);
            const int made = ::openat(dir, fresh.constData(),
                                      O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (made < 0)
                return -1;
            ::close(made);
            if (::renameat(dir, fresh.constData(), dir, encoded.constData()) != 0)
                return -1;
        }
        errno = EAGAIN;
        return -1;
    }
#endif

    static constexpr auto kWait = std::chrono::seconds(10);
    int m_fd = -1;
};
// The lines of a file's replacement, encoded in the file's form and written out a buffer at a
// time to a new file that takes the old one's place with commit().
class LineWriter
{
public:
    LineWriter(const QString& file, Encoding encoding, bool crlf)
        : m_out(replacement(file)), m_eol(crlf ? u"\r\n"_s : u"\n"_s)
    {
        m_buffer.reserve(2 * kPiece);
        switch (encoding) {
        case Encoding::Utf16Le:
            m_buffer.append("\xFF\xFE");
            m_encoder = QStringEncoder(QStringEncoder::Utf16LE);
            break;
        case Encoding::Utf16Be:
            m_buffer.append("\xFE\xFF");
            m_encoder = QStringEncoder(QStringEncoder::Utf16BE);
            break;
        case Encoding::Utf8Bom:
            m_buffer.append("\xEF\xBB\xBF");
            m_encoder = QStringEncoder(QStringEncoder::Utf8);
            break;
        case Encoding::Utf8:
            m_encoder = QStringEncoder(QStringEncoder::Utf8);
            break;
        }
    }

    // One line made of the pieces, with the file's line end.
    void line(QStringView a, QStringView b = {}, QStringView c = {})
    {
        for (const QStringView piece : {a, b, c, QStringView(m_eol)}) {
            const qsizetype old = m_buffer.size();
            m_buffer.resize(old + m_encoder.requiredSpace(piece.size()));
            char* end = m_encoder.appendToBuffer(m_buffer.data() + old, piece);
            m_buffer.resize(end - m_buffer.constData());
        }
        if (m_buffer.size() >= kPiece)
            flush();
    }

    void commit()
    {
        flush();
        try {
            m_out->commit();
        } catch (const FileAccessError& e) {
            throw ProfileError(e.what());
        }
    }

private:
    static std::unique_ptr<safefile::Replacement> replacement(const QString& file)
    {
        try {
            return std::make_unique<safefile::Replacement>(file, 0600);
        } catch (const FileAccessError& e) {
            throw ProfileError(e.what());
        }
    }

    void flush()
    {
        try {
            m_out->write(m_buffer.constData(), m_buffer.size());
        } catch (const FileAccessError& e) {
            throw ProfileError(e.what());
        }
        m_buffer.resize(0);
    }

    std::unique_ptr<safefile::Replacement> m_out;
    QString m_eol;
    QStringEncoder m_encoder;
    QByteArray m_buffer;
};

// The changes of one section, looked up by key while the file passes.
struct SectionPlan
{
    struct Key
    {
        std::vector<std::size_t> writes; // places in SectionChanges::writes, in order
        bool remove = false;
        bool done = false; // its first line in the section was passed
    };
    const SectionChanges* changes = nullptr;
    QHash<QString, Key> keys; // by folded name
    bool found = false;       // the section's first header was passed
};

std::vector<SectionPlan> makePlans(const std::vector<SectionChanges>& changes)
{
    std::vector<SectionPlan> plans(changes.size());
    for (std::size_t e = 0; e < changes.size(); ++e) {
        const SectionChanges& c = changes[e];
        SectionPlan& plan = plans[e];
        plan.changes = &c;
        plan.keys.reserve(qsizetype(c.writes.size()) + c.removals.size());
        for (std::size_t i = 0; i < c.writes.size(); ++i)
            plan.keys[c.writes[i].first.trimmed().toCaseFolded()].writes.push_back(i);
        for (const QString& key : c.removals)
            plan.keys[key.trimmed().toCaseFolded()].remove = true;
    }
    return plans;
}

// The value of write `i`: the text given, or the one valueOf() gives now.
QString valueOf(const SectionChanges& c, std::size_t i)
{
    if (!c.valueOf)
        return c.writes[i].second;
    QString value = c.valueOf(i);
    checkValue(c.writes[i].first, value);
    return value;
}

// The write that applies to a key the file holds with the value `current`: the last one
// that writeIf accepts.
std::optional<std::size_t> acceptedWrite(const SectionChanges& c, const SectionPlan::Key& key,
                                         const QString& current)
{
    std::optional<std::size_t> result;
    for (const std::size_t i : key.writes) {
        if (!c.writeIf || c.writeIf(c.writes[i].first, current))
            result = i;
    }
    return result;
}

// One pass over the file applying `changes` (see changeSections()); true when anything
// changes. With `write` the new file is written and takes the old one's place; without, the
// pass ends as soon as it knows of a change and nothing is written. What is held is one line
// of the file, the blank lines at the end of a section, the changes and the value in hand.
bool rewritePass(const QString& file, const std::vector<SectionChanges>& changes, bool write)
{
    std::vector<SectionPlan> plans = makePlans(changes);
    LineReader reader;
    const bool exists = reader.open(file);
    std::optional<LineWriter> out;
    bool changed = false;
    const auto put = [&](QStringView a, QStringView b = {}, QStringView c = {}) {
        if (!write)
            return;
        if (!out)
            out.emplace(file, reader.encoding(), reader.crlf());
        out->line(a, b, c);
    };

    // The keys of the plan that the section did not hold, after its last non-blank line, in
    // the order first written (the last value, the first spelling); with `header`, as a new
    // section when there is any.
    const auto appendNew = [&](SectionPlan& plan, bool header) {
        const SectionChanges& c = *plan.changes;
        QHash<QString, qsizetype> placed;
        std::vector<std::pair<QString, std::size_t>> lines; // spelling, write
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            const QString name = c.writes[i].first.trimmed().toCaseFolded();
            const auto known = plan.keys.constFind(name);
            if (known != plan.keys.cend() && known->done)
                continue; // in the section: written in its place
            if (c.writeIf && !c.writeIf(c.writes[i].first, QString()))
                continue;
            const auto at = placed.constFind(name);
            if (at == placed.cend()) {
                placed.insert(name, qsizetype(lines.size()));
                lines.emplace_back(c.writes[i].first.trimmed(), i);
            } else {
                lines[std::size_t(*at)].second = i;
            }
        }
        if (lines.empty())
            return;
        changed = true;
        if (header)
            put(QString(u'[' + c.section.trimmed() + u']'));
        for (const auto& [spelling, i] : lines)
            put(spelling, u"=", valueOf(c, i));
    };

    SectionPlan* current = nullptr; // the plan whose section the pass is in
    std::vector<QString> blanks;    // blank lines after its last non-blank line
    const auto emitBlanks = [&] {
        for (const QString& blank : blanks)
            put(blank);
        blanks.clear();
    };
    const auto endSection = [&] {
        if (current)
            appendNew(*current, false);
        current = nullptr;
        emitBlanks();
    };
    QStringView raw;
    while (exists && reader.next(raw)) {
        if (changed && !write)
            return true;
        const Line line = classify(raw);
        if (line.kind == Line::Section) {
            endSection();
            for (SectionPlan& plan : plans) {
                if (!plan.found && sameName(line.name, plan.changes->section)) {
                    plan.found = true;
                    current = &plan;
                    break;
                }
            }
            put(raw);
            continue;
        }
        if (!current) {
            put(raw);
            continue;
        }
        if (raw.trimmed().isEmpty()) {
            blanks.push_back(raw.toString());
            continue;
        }
        emitBlanks();
        if (line.kind == Line::Key) {
            const auto key = current->keys.find(folded(line.name));
            if (key != current->keys.end() && !key->done) {
                key->done = true; // the first line of a key counts
                const SectionChanges& c = *current->changes;
                if (const auto i = acceptedWrite(c, *key, unquoted(line.value))) {
                    changed = true;
                    put(line.name, u"=", valueOf(c, *i)); // the spelling from the file
                    continue;
                }
                if (key->remove) {
                    changed = true;
                    continue;
                }
            }
        }
        put(raw);
    }
    endSection();
    for (SectionPlan& plan : plans) {
        if (!plan.found)
            appendNew(plan, true);
    }
    if (write && changed) {
        if (!out)
            out.emplace(file, reader.encoding(), reader.crlf()); // every line removed
        out->commit();
    }
    return changed;
}

} // namespace

struct WriteLock::Held
{
    explicit Held(const QString& f) : inProcess(writeMutex()), file(f)
    {
        if (!t_lockedFiles.contains(file)) {
            acrossProcesses.emplace(file);
            t_lockedFiles.append(file);
        }
    }
    ~Held()
    {
        if (acrossProcesses)
            t_lockedFiles.removeOne(file);
    }

    std::unique_lock<std::recursive_mutex> inProcess;
    QString file;
    std::optional<CrossProcessLock> acrossProcesses;
};

WriteLock::WriteLock(const QString& file) : m_held(std::make_unique<Held>(file)) {}

WriteLock::~WriteLock() = default;

bool removeFile(const QString& file)
{
    const WriteLock lock(file);
#ifdef Q_OS_UNIX
    // Removed inside the folder reached name by name, never through a planted link.
    const auto [folder, name] = safefile::splitPath(file);
    const int dir = safefile::openFolder(folder);
    if (dir < 0)
        return errno == ENOENT;
    const QByteArray encoded = QFile::encodeName(name);
    struct stat st
    {
    };
    const bool gone = ::unlinkat(dir, encoded.constData(), 0) == 0 ||
                      ::fstatat(dir, encoded.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    ::close(dir);
    return gone;
#else
    QFile::remove(file);
    const QFileInfo left(file);
    return !left.exists() && !left.isSymLink();
#endif
}
QString read(const QString& file, const QString& section, const QString& key,
             const QString& defaultValue)
{
    QString result = defaultValue;
    forEachKey(file, section, [&](const Line& line) {
        if (sameName(line.name, key)) {
            result = unquoted(line.value);
            return false;
        }
        return true;
    });
    return result;
}

QStringList readMany(const QString& file, const QString& section,
                     const std::vector<std::pair<QString, QString>>& keysAndDefaults)
{
    QStringList result;
    result.reserve(qsizetype(keysAndDefaults.size()));
    QHash<QString, QList<qsizetype>> wanted; // folded key -> positions in the result
    for (const auto& [key, defaultValue] : keysAndDefaults) {
        wanted[key.toCaseFolded()].append(result.size());
        result.append(defaultValue);
    }
    if (wanted.isEmpty()) {
        LineReader reader;
        reader.open(file); // a file that may not be read is refused all the same
        return result;
    }
    forEachKey(file, section, [&](const Line& line) {
        const auto it = wanted.find(folded(line.name));
        if (it != wanted.end()) {
            const QString value = unquoted(line.value);
            for (const qsizetype position : std::as_const(*it)) {
                result[position] = value;
            }
            wanted.erase(it); // the first occurrence counts
        }
        return !wanted.isEmpty();
    });
    return result;
}

void write(const QString& file, const QString& section, const QString& key, const QString& value)
{
    writeMany(file, section, {{key, value}});
}

void writeMany(const QString& file, const QString& section,
               const std::vector<std::pair<QString, QString>>& keysAndValues)
{
    if (keysAndValues.empty()) {
        return;
    }
    changeSections(file, {{section, keysAndValues, {}, {}, {}}});
}

void changeSections(const QString& file, const std::vector<SectionChanges>& changes)
{
    bool certain = false; // a write that applies whatever the file holds
    for (const SectionChanges& c : changes) {
        for (const auto& [key, value] : c.writes) {
            checkNames(c.section, key);
            if (!c.valueOf)
                checkValue(key, value);
        }
        for (const QString& key : c.removals)
            checkNames(c.section, key);
        certain = certain || (!c.writes.empty() && !c.writeIf);
    }
    const WriteLock lock(file);
    // Only removals and conditional writes: the file is looked through first, so that
    // nothing is written (and no folder needs to be writable) when none of them applies.
    if (!certain && !rewritePass(file, changes, false))
        return;
    rewritePass(file, changes, true);
}

void forEachEntry(const QString& file, const QString& section,
                  const std::function<void(const QString& key, const QString& value)>& visit)
{
    QSet<QString> seen;
    forEachKey(file, section, [&](const Line& line) {
        QString name = folded(line.name);
        if (!seen.contains(name)) {
            seen.insert(std::move(name));
            visit(line.name.toString(), unquoted(line.value));
        }
        return true;
    });
}

QStringList keys(const QString& file, const QString& section)
{
    QStringList result;
    QSet<QString> seen;
    forEachKey(file, section, [&](const Line& line) {
        QString name = folded(line.name);
        if (!seen.contains(name)) {
            seen.insert(std::move(name));
            result.append(line.name.toString());
        }
        return true;
    });
    return result;
}

void remove(const QString& file, const QString& section, const QString& key)
{
    removeMany(file, section, {key});
}

void removeMany(const QString& file, const QString& section, const QStringList& keys)
{
    if (keys.isEmpty()) {
        return;
    }
    changeSections(file, {{section, {}, keys, {}, {}}});
}

QString readOrCreate(const QString& file, const QString& section, const QString& key,
                     const std::function<QString()>& makeValue)
{
    checkNames(section, key);
    // One hold of the write lock for the read and the write: two processes asking at once
    // get the value one of them made.
    const WriteLock lock(file);
    QString result = read(file, section, key, QString());
    if (!result.isEmpty())
        return result;
    result = makeValue();
    checkValue(key, result);
    writeMany(file, section, {{key, result}});
    return result;
}

} // namespace shopshell::profile
