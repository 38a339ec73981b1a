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

// The decoded contents of one INI file.
struct Document
{
    QString text;
    Encoding encoding = Encoding::Utf8;
    bool crlf = false;
};

QString decode(const QByteArray& bytes, Encoding& encoding)
{
    if (bytes.startsWith("\xFF\xFE")) {
        encoding = Encoding::Utf16Le;
        return QStringDecoder(QStringDecoder::Utf16LE)(QByteArrayView(bytes).sliced(2));
    }
    if (bytes.startsWith("\xFE\xFF")) {
        encoding = Encoding::Utf16Be;
        return QStringDecoder(QStringDecoder::Utf16BE)(QByteArrayView(bytes).sliced(2));
    }
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        encoding = Encoding::Utf8Bom;
        return QString::fromUtf8(QByteArrayView(bytes).sliced(3));
    }
    encoding = Encoding::Utf8;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError()) {
        return text;
    }
    // Not UTF-8: a file written by a Windows tool in the ANSI code page.
    return fromAnsi(bytes);
}

QByteArray encode(const QString& text, Encoding encoding)
{
    switch (encoding) {
    case Encoding::Utf16Le:
        return "\xFF\xFE" + QByteArray(QStringEncoder(QStringEncoder::Utf16LE)(text));
    case Encoding::Utf16Be:
        return "\xFE\xFF" + QByteArray(QStringEncoder(QStringEncoder::Utf16BE)(text));
    case Encoding::Utf8Bom:
        return "\xEF\xBB\xBF" + text.toUtf8();
    case Encoding::Utf8:
        break;
    }
    return text.toUtf8();
}

// Reads and decodes the file; nothing when it is missing. Throws ProfileError when anything
// but a regular file is in its place (a link, a FIFO, a device, a folder) or it cannot be
// read: a file of the program's own is never read through a link or waited on.
std::optional<Document> load(const QString& file)
{
    std::optional<QByteArray> bytes;
    try {
        bytes = safefile::read(file);
    } catch (const FileAccessError& e) {
        throw ProfileError(e.what());
    }
    if (!bytes) {
        return std::nullopt;
    }
    Document doc;
    doc.text = decode(*bytes, doc.encoding);
    const qsizetype firstBreak = doc.text.indexOf(u'\n');
    doc.crlf = firstBreak > 0 && doc.text[firstBreak - 1] == u'\r';
    return doc;
}

// Calls `visit(line)` for each line (without its line end) until it returns false.
template <typename Visit> void forEachLine(QStringView text, Visit visit)
{
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(u'\n', start);
        const qsizetype next = end < 0 ? text.size() : end + 1;
        if (end < 0) {
            end = text.size();
        }
        QStringView line = text.sliced(start, end - start);
        if (line.endsWith(u'\r')) {
            line.chop(1);
        }
        if (!visit(line)) {
            return;
        }
        start = next;
    }
}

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

// Visits the key lines of the first section named `section`.
template <typename Visit> void forEachKey(QStringView text, const QString& section, Visit visit)
{
    bool inSection = false;
    bool seen = false;
    forEachLine(text, [&](QStringView raw) {
        const Line line = classify(raw);
        if (line.kind == Line::Section) {
            if (inSection) {
                return false; // later sections of the same name do not count
            }
            inSection = !seen && sameName(line.name, section);
            seen = seen || inSection;
            return true;
        }
        if (inSection && line.kind == Line::Key) {
            return visit(line);
        }
        return true;
    });
}

// How a file read piece by piece ended.
enum class Streamed
{
    Missing, // no such file: the caller's defaults
    Done,    // every line visited, or the visitor stopped
    NotUtf8  // a byte that is no UTF-8: an ANSI file, to be read whole with decode()
};

ProfileError readFailure(const QString& file, int error)
{
    const QString text =
        u"无法读取文件“"_s + file + u"”："_s + QString::fromLocal8Bit(std::strerror(error));
    return ProfileError(text.toStdString());
}

// Calls `visit(line)` for each line of the file (without its line end) until it returns
// false, reading and decoding it in pieces: memory holds a piece and the line being read,
// never the whole file (a fingerprint library is read this way at 150 MB without a copy of
// it in memory). Refuses what load() refuses, with the same texts.
template <typename Visit> Streamed streamLines(const QString& file, Visit visit)
{
    const int fd = safefile::openRegular(file, O_RDONLY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return Streamed::Missing;
        if (safefile::refusedAsNotRegular(error))
            throw ProfileError(safefile::notRegularText(file).toStdString());
        throw readFailure(file, error);
    }
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    constexpr qsizetype kPiece = 256 * 1024;
    QByteArray raw(kPiece, Qt::Uninitialized);
    std::optional<QStringDecoder> decoder;
    bool utf8 = false;
    QString text; // decoded and not yet visited, from `start` on
    qsizetype start = 0;
    for (;;) {
        ssize_t n = 0;
        do {
            n = ::read(fd, raw.data(), size_t(raw.size()));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            throw readFailure(file, errno);
        }
        QByteArrayView piece(raw.constData(), qsizetype(n));
        if (!decoder) {
            // A regular file gives the whole piece asked for unless it ends, so the byte
            // order mark is within the first piece.
            if (piece.startsWith("\xFF\xFE")) {
                decoder.emplace(QStringDecoder::Utf16LE);
                piece = piece.sliced(2);
            } else if (piece.startsWith("\xFE\xFF")) {
                decoder.emplace(QStringDecoder::Utf16BE);
                piece = piece.sliced(2);
            } else {
                if (piece.startsWith("\xEF\xBB\xBF"))
                    piece = piece.sliced(3);
                decoder.emplace(QStringDecoder::Utf8);
                utf8 = true;
            }
        }
        text.remove(0, start); // what is left is one unfinished line
        start = 0;
        const qsizetype used = text.size();
        text.resize(used + decoder->requiredSpace(piece.size()));
        const QChar* end = decoder->appendToBuffer(text.data() + used, piece);
        text.resize(end - text.constData());
        if (utf8 && decoder->hasError())
            return Streamed::NotUtf8;
        for (;;) {
            const qsizetype lineEnd = text.indexOf(u'\n', start);
            if (lineEnd < 0)
                break;
            QStringView line = QStringView(text).sliced(start, lineEnd - start);
            start = lineEnd + 1;
            if (line.endsWith(u'\r'))
                line.chop(1);
            if (!visit(line))
                return Streamed::Done;
        }
        if (n == 0) {
            QStringView last = QStringView(text).sliced(start);
            if (last.endsWith(u'\r'))
                last.chop(1);
            if (!last.isEmpty())
                visit(last);
            return Streamed::Done;
        }
    }
}

// forEachKey() over the file, read piece by piece; an ANSI file is read whole. With
// `restart`, a file found not to be UTF-8 part-way is read again from its start after
// `restart()` has undone what the visits so far collected.
template <typename Visit, typename Restart>
void streamKeys(const QString& file, const QString& section, Visit visit, Restart restart)
{
    bool inSection = false;
    bool seen = false;
    const auto onLine = [&](QStringView raw) {
        const Line line = classify(raw);
        if (line.kind == Line::Section) {
            if (inSection)
                return false; // later sections of the same name do not count
            inSection = !seen && sameName(line.name, section);
            seen = seen || inSection;
            return true;
        }
        if (inSection && line.kind == Line::Key)
            return visit(line);
        return true;
    };
    if (streamLines(file, onLine) != Streamed::NotUtf8)
        return;
    restart();
    const std::optional<Document> doc = load(file);
    if (doc)
        forEachKey(doc->text, section, visit);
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
        // A regular file beside the settings, never a link or a FIFO: opening it can neither
        // create a file elsewhere nor hang. A lock file this user may not write (made by
        // another account in a shared portable folder) still locks when opened for reading.
        const QString lockFile = file + u".lock"_s;
        m_fd = safefile::openRegular(lockFile, O_CREAT | O_RDWR, 0666);
        if (m_fd < 0 && errno == EACCES)
            m_fd = safefile::openRegular(lockFile, O_RDONLY);
        if (m_fd < 0) {
            if (safefile::refusedAsNotRegular(errno))
                throw ProfileError(safefile::notRegularText(lockFile).toStdString());
            throw ProfileError("cannot write " + file.toStdString() +
                               ": cannot open its lock file (" + std::strerror(errno) + ")");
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
    static constexpr auto kWait = std::chrono::seconds(10);
    int m_fd = -1;
};

// The document to modify: the file's contents, or an empty one when the file is missing.
Document loadForWrite(const QString& file)
{
    if (std::optional<Document> doc = load(file)) {
        return *std::move(doc);
    }
    return {};
}

// Replaces the file by a new one renamed over it in its own folder (never through a link).
void save(const QString& file, const Document& doc, const QString& text)
{
    try {
        safefile::replace(file, encode(text, doc.encoding));
    } catch (const FileAccessError& e) {
        throw ProfileError(e.what());
    }
}

// Edits the first section named `section`: `replace` maps line indexes to new texts, `drop`
// holds the indexes of lines to leave out, `append` goes after the section's last non-blank line
// (a new section at the end of the file when there is none).
struct Edit
{
    QHash<qsizetype, QString> replace;
    QSet<qsizetype> drop;
    QStringList append;
};

// Builds the index of the section (folded key name -> line index of its first occurrence)
// and hands it to `plan`, which fills an Edit; then writes the result when anything
// changed.
template <typename Plan> void modify(const QString& file, const QString& section, Plan plan)
{
    const WriteLock lock(file);
    Document doc = loadForWrite(file);

    std::vector<QStringView> lines;
    forEachLine(doc.text, [&](QStringView line) {
        lines.push_back(line);
        return true;
    });

    qsizetype header = -1;
    qsizetype lastFilled = -1; // last non-blank line of the section (or its header)
    QHash<QString, qsizetype> index;
    for (qsizetype i = 0; i < qsizetype(lines.size()); ++i) {
        const Line line = classify(lines[size_t(i)]);
        if (line.kind == Line::Section) {
            if (header >= 0) {
                break;
            }
            if (sameName(line.name, section)) {
                header = lastFilled = i;
            }
            continue;
        }
        if (header < 0) {
            continue;
        }
        if (!lines[size_t(i)].trimmed().isEmpty()) {
            lastFilled = i;
        }
        if (line.kind == Line::Key) {
            const QString name = folded(line.name);
            if (!index.contains(name)) { // the first occurrence counts
                index.insert(name, i);
            }
        }
    }
    Edit edit;
    if (!plan(lines, index, edit)) {
        return;
    }

    const QString eol = doc.crlf ? u"\r\n"_s : u"\n"_s;
    QString text;
    text.reserve(doc.text.size() + edit.append.size() * 32 + 64);
    const auto appendLines = [&]() {
        for (const QString& line : std::as_const(edit.append)) {
            text += line + eol;
        }
    };
    for (qsizetype i = 0; i < qsizetype(lines.size()); ++i) {
        const auto changed = edit.replace.constFind(i);
        if (changed != edit.replace.cend()) {
            text += *changed + eol;
        } else if (!edit.drop.contains(i)) {
            text += lines[size_t(i)] + eol;
        }
        if (i == lastFilled) {
            appendLines();
        }
    }
    if (header < 0 && !edit.append.isEmpty()) {
        text += u'[' + section.trimmed() + u']' + eol;
        appendLines();
    }
    save(file, doc, text);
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
    QFile::remove(file);
    const QFileInfo left(file);
    return !left.exists() && !left.isSymLink();
}

QString read(const QString& file, const QString& section, const QString& key,
             const QString& defaultValue)
{
    QString result = defaultValue;
    streamKeys(
        file, section,
        [&](const Line& line) {
            if (sameName(line.name, key)) {
                result = unquoted(line.value);
                return false;
            }
            return true;
        },
        [&] { result = defaultValue; });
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
        return result;
    }
    const QStringList defaults = result;
    const auto all = wanted;
    streamKeys(
        file, section,
        [&](const Line& line) {
            const auto it = wanted.find(folded(line.name));
            if (it != wanted.end()) {
                const QString value = unquoted(line.value);
                for (const qsizetype position : std::as_const(*it)) {
                    result[position] = value;
                }
                wanted.erase(it); // the first occurrence counts
            }
            return !wanted.isEmpty();
        },
        [&] {
            result = defaults;
            wanted = all;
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
    for (const auto& [key, value] : keysAndValues) {
        checkNames(section, key);
        checkValue(key, value);
    }
    modify(
        file, section,
        [&](const std::vector<QStringView>& lines, QHash<QString, qsizetype>& index, Edit& edit) {
            for (const auto& [key, value] : keysAndValues) {
                const QString name = key.trimmed().toCaseFolded();
                const auto found = index.constFind(name);
                if (found == index.cend()) {
                    // Negative entries point into the appended lines.
                    index.insert(name, -1 - edit.append.size());
                    edit.append.append(key.trimmed() + u'=' + value);
                } else if (*found < 0) {
                    // Named twice in one call: the last value, the first spelling.
                    QString& line = edit.append[-1 - *found];
                    line = line.first(line.indexOf(u'=')) + u'=' + value;
                } else {
                    // The line keeps the key's spelling from the file.
                    const QStringView spelled = classify(lines[size_t(*found)]).name;
                    edit.replace.insert(*found, spelled + u'=' + value);
                }
            }
            return true;
        });
}

void changeSections(const QString& file, const std::vector<SectionChanges>& changes)
{
    for (const SectionChanges& c : changes) {
        for (const auto& [key, value] : c.writes) {
            checkNames(c.section, key);
            checkValue(key, value);
        }
        for (const QString& key : c.removals)
            checkNames(c.section, key);
    }
    const WriteLock lock(file);
    Document doc = loadForWrite(file);
    std::vector<QStringView> lines;
    forEachLine(doc.text, [&](QStringView line) {
        lines.push_back(line);
        return true;
    });

    // Where each section is: its header, its last non-blank line and its keys (folded name
    // -> line of the first occurrence), in one pass over the file.
    struct Place
    {
        qsizetype header = -1;
        qsizetype lastFilled = -1;
        QHash<QString, qsizetype> index;
        QStringList append;
    };
    std::vector<Place> places(changes.size());
    qsizetype current = -1; // the entry whose section the pass is in
    for (qsizetype i = 0; i < qsizetype(lines.size()); ++i) {
        const Line line = classify(lines[size_t(i)]);
        if (line.kind == Line::Section) {
            current = -1;
            for (size_t e = 0; e < changes.size(); ++e) {
                if (places[e].header < 0 && sameName(line.name, changes[e].section)) {
                    places[e].header = places[e].lastFilled = i;
                    current = qsizetype(e);
                    break;
                }
            }
            continue;
        }
        if (current < 0)
            continue;
        Place& place = places[size_t(current)];
        if (!lines[size_t(i)].trimmed().isEmpty())
            place.lastFilled = i;
        if (line.kind == Line::Key) {
            const QString name = folded(line.name);
            if (!place.index.contains(name)) // the first occurrence counts
                place.index.insert(name, i);
        }
    }

    QHash<qsizetype, QString> replace;
    QSet<qsizetype> drop;
    bool changed = false;
    for (size_t e = 0; e < changes.size(); ++e) {
        const SectionChanges& c = changes[e];
        Place& place = places[e];
        for (const auto& [key, value] : c.writes) {
            const QString name = key.trimmed().toCaseFolded();
            const auto found = place.index.constFind(name);
            if (c.writeIf) {
                const QString now = found == place.index.cend() ? QString()
                                    : *found < 0 // written earlier in this call
                                        ? place.append[-1 - *found].section(u'=', 1)
                                        : unquoted(classify(lines[size_t(*found)]).value);
                if (!c.writeIf(key, now))
                    continue;
            }
            changed = true;
            if (found == place.index.cend()) {
                // Negative entries point into the appended lines.
                place.index.insert(name, -1 - place.append.size());
                place.append.append(key.trimmed() + u'=' + value);
            } else if (*found < 0) {
                // Named twice: the last value, the first spelling.
                QString& line = place.append[-1 - *found];
                line = line.first(line.indexOf(u'=')) + u'=' + value;
            } else {
                // The line keeps the key's spelling from the file.
                const QStringView spelled = classify(lines[size_t(*found)]).name;
                replace.insert(*found, spelled + u'=' + value);
            }
        }
        for (const QString& key : c.removals) {
            const auto found = place.index.constFind(key.trimmed().toCaseFolded());
            if (found != place.index.cend() && *found >= 0) {
                drop.insert(*found);
                changed = true;
            }
        }
    }
    if (!changed)
        return;

    // The new text is reserved whole at once: appending line by line to a text reserved
    // too small would copy it again and again.
    QHash<qsizetype, const QStringList*> appendAfter;
    const QString eol = doc.crlf ? u"\r\n"_s : u"\n"_s;
    qsizetype size = doc.text.size() + 2 * lines.size() + 64;
    for (size_t e = 0; e < changes.size(); ++e) {
        const Place& place = places[e];
        for (const QString& line : place.append)
            size += line.size() + eol.size();
        if (!place.append.isEmpty())
            size += changes[e].section.size() + 4;
        if (place.header >= 0 && !place.append.isEmpty())
            appendAfter.insert(place.lastFilled, &place.append);
    }
    for (auto it = replace.cbegin(); it != replace.cend(); ++it)
        size += it->size();
    QString text;
    text.reserve(size);
    const auto appendLines = [&](const QStringList& more) {
        for (const QString& line : more) {
            text.append(line);
            text.append(eol);
        }
    };
    for (qsizetype i = 0; i < qsizetype(lines.size()); ++i) {
        const auto changedLine = replace.constFind(i);
        if (changedLine != replace.cend()) {
            text.append(*changedLine);
            text.append(eol);
        } else if (!drop.contains(i)) {
            text.append(lines[size_t(i)]);
            text.append(eol);
        }
        const auto more = appendAfter.constFind(i);
        if (more != appendAfter.cend())
            appendLines(**more);
    }
    for (size_t e = 0; e < changes.size(); ++e) {
        if (places[e].header < 0 && !places[e].append.isEmpty()) {
            text.append(u'[' + changes[e].section.trimmed() + u']');
            text.append(eol);
            appendLines(places[e].append);
        }
    }
    doc.text.clear(); // the lines are copied: give the memory back before encoding
    save(file, doc, text);
}

QStringList keys(const QString& file, const QString& section)
{
    QStringList result;
    QSet<QString> seen;
    streamKeys(
        file, section,
        [&](const Line& line) {
            if (!seen.contains(folded(line.name))) {
                seen.insert(folded(line.name));
                result.append(line.name.toString());
            }
            return true;
        },
        [&] {
            result.clear();
            seen.clear();
        });
    return result;
}

void forEachValue(const QString& file, const QString& section,
                  const std::function<bool(const QString& key, const QString& value)>& visit)
{
    QSet<QString> seen;
    // Keys visited before a restart are not visited again: the caller has had them.
    streamKeys(
        file, section,
        [&](const Line& line) {
            QString name = folded(line.name);
            if (seen.contains(name))
                return true;
            seen.insert(std::move(name));
            return visit(line.name.toString(), unquoted(line.value));
        },
        [] {});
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
    for (const QString& key : keys) {
        checkNames(section, key);
    }
    modify(file, section,
           [&](const std::vector<QStringView>&, QHash<QString, qsizetype>& index, Edit& edit) {
               for (const QString& key : keys) {
                   const auto found = index.constFind(key.trimmed().toCaseFolded());
                   if (found != index.cend()) {
                       edit.drop.insert(*found);
                   }
               }
               return !edit.drop.isEmpty();
           });
}

QString readOrCreate(const QString& file, const QString& section, const QString& key,
                     const std::function<QString()>& makeValue)
{
    checkNames(section, key);
    QString result;
    modify(
        file, section,
        [&](const std::vector<QStringView>& lines, QHash<QString, qsizetype>& index, Edit& edit) {
            const auto found = index.constFind(key.trimmed().toCaseFolded());
            if (found != index.cend()) {
                result = unquoted(classify(lines[size_t(*found)]).value);
                if (!result.isEmpty())
                    return false;
            }
            result = makeValue();
            checkValue(key, result);
            if (found == index.cend()) {
                edit.append.append(key.trimmed() + u'=' + result);
            } else {
                const QStringView spelled = classify(lines[size_t(*found)]).name;
                edit.replace.insert(*found, spelled + u'=' + result);
            }
            return true;
        });
    return result;
}

} // namespace shopshell::profile
