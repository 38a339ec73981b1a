/*
 * Writes the support log through one process-wide State guarded by one mutex. open() makes the
 * private logs folder, opens the current file, learns server roles and secrets from the settings
 * and hooks Qt's message handler; close() undoes all of it. Every entry goes through writeLocked,
 * which passes the text through cleanLocked (addresses cut, known secrets blanked, line breaks
 * joined, length capped) and then append, which rotates the files once the next line would pass
 * kFileBytes. The public helpers (request, message, cardOperation, PageCall) build their texts
 * from names, statuses and durations and end in write, which does nothing while the log is closed.
 * Secrets live in two stores: a set kept for the session and a bounded queue of recent ones.
 */
#include "SupportLog.h"

#include "Profile.h"
#include "SafeFile.h"
#include "Settings.h"
#include "TextHelpers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace shopshell::supportlog {

namespace {

// Texts shorter than this are never taken as secrets, whether they come from the settings or
// through addSecret.
constexpr int kShortestSecret = 4;
constexpr size_t kMostSecrets = 256;

// The one log of the process; every field is read and written only with mutex held.
struct State
{
    std::mutex mutex;
    bool open = false;
    QString folder;
    QString path;
#ifndef _WIN32
    // Descriptor of the current file; it stays negative while none is open or after a failed open
    // or rotation, and append then writes nothing.
    int fd = -1;
#else
    QFile file;
#endif
    // Bytes in the current file: the size found at open plus what append wrote since. append
    // compares it with kFileBytes to decide when to rotate.
    qint64 size = 0;
    // Pairs of (origin as built by originOf, role name); one origin may appear with several roles.
    QList<QPair<QString, QString>> roles;
    // The settings' own secrets and the session tokens, for the whole session; and what pages
    // and devices handed over, the most recent kMostSecrets, oldest first (one used again
    // moves to the end).
    std::set<QString> sessionSecrets;
    std::deque<QString> secrets;
    // The handler installed before open. Qt messages are passed on to it, and close reinstalls it.
    QtMessageHandler previousHandler = nullptr;
};

// Function-local static, built on first use, so a call from any thread before open finds a closed
// log.
State& state()
{
    static State s;
    return s;
}

QString originOf(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return {};
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == u"https"_s ? 443 : scheme == u"http"_s ? 80 : -1);
    QString host = url.host().toLower();
    if (host.contains(u':'))
        host = u'[' + host + u']';
    return scheme + u"://"_s + host + u':' + QString::number(port);
}

// Opens (or re-opens) the current file for appending. Called with the mutex held.
bool openFile(State& s)
{
#ifndef _WIN32
    // A regular file only: a link is not followed, and a FIFO in the file's place is refused
    // at once instead of holding the start until something reads it.
    s.fd = safefile::openRegular(s.path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (s.fd < 0)
        return false;
    struct stat st
    {
    };
    if (::fstat(s.fd, &st) != 0) {
        ::close(s.fd);
        s.fd = -1;
        return false;
    }
    // Starting from the size already on disk lets a re-opened file go on toward the rotation limit
    // instead of counting from zero.
    s.size = st.st_size;
    return true;
#else
    s.file.setFileName(s.path);
    if (!s.file.open(QIODevice::Append))
        return false;
    s.size = s.file.size();
    return true;
#endif
}

void closeFile(State& s)
{
#ifndef _WIN32
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = -1;
#else
    s.file.close();
#endif
}

// The current file becomes ".1", ".1" becomes ".2" and so on; the oldest goes.
void rotate(State& s)
{
    // Closed first so that the rename below moves a file no longer written through this
    // descriptor; otherwise writes would go on into the renamed ".1".
    closeFile(s);
    // With kFiles at 5, ".4" is removed, ".3" to ".1" each move up one, the current file becomes
    // ".1", and a fresh current file is opened. Renames of absent files simply fail, so gaps are
    // tolerated.
    QFile::remove(s.path + u'.' + QString::number(kFiles - 1));
    for (int i = kFiles - 2; i >= 1; --i)
        QFile::rename(s.path + u'.' + QString::number(i), s.path + u'.' + QString::number(i + 1));
    QFile::rename(s.path, s.path + u".1"_s);
    openFile(s);
}

void append(State& s, const QByteArray& line)
{
    // An empty file is never rotated, so a line longer than kFileBytes still goes into the fresh
    // file instead of rotating on every write.
    if (s.size > 0 && s.size + line.size() > kFileBytes)
        rotate(s);
#ifndef _WIN32
    if (s.fd < 0)
        return;
    qsizetype done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; a failed
    // or zero-byte write drops the rest of the line.
    while (done < line.size()) {
        const ssize_t n = ::write(s.fd, line.constData() + done, size_t(line.size() - done));
        if (n <= 0)
            return;
        done += n;
    }
    s.size += done;
#else
    if (!s.file.isOpen())
        return;
    // A failed write returns -1, which is clamped to 0 so that size never goes down.
    s.size += qMax<qint64>(0, s.file.write(line));
    s.file.flush();
#endif
}

QString cleanLocked(const State& s, const QString& text)
{
    // Addresses are cut before secrets are replaced, so a secret that sat in a query string has
    // already gone with the query.
    QString out = cutAddresses(text);
    // Longer secrets first, so that one containing another is blanked whole.
    std::vector<const QString*> all;
    all.reserve(s.sessionSecrets.size() + s.secrets.size());
    for (const QString& secret : s.sessionSecrets)
        all.push_back(&secret);
    for (const QString& secret : s.secrets)
        all.push_back(&secret);
    // stable_sort keeps secrets of equal length in the order they were collected. With "abcd" and
    // "abcdef" both known, "xabcdefx" becomes "x***x" rather than "x***efx".
    std::stable_sort(all.begin(), all.end(),
                     [](const QString* a, const QString* b) { return a->size() > b->size(); });
    for (const QString* secret : all)
        out.replace(*secret, u"***"_s);
    // "\r\n" is joined first so that one Windows line break gives one " | " and not two.
    out.replace(u"\r\n"_s, u" | "_s);
    out.replace(u'\n', u" | "_s);
    out.replace(u'\r', u" | "_s);
    // The cap counts the cleaned text; a cut entry ends up one character longer because of the
    // appended ellipsis.
    if (out.size() > kLongestEntry)
        out = out.left(kLongestEntry) + u"…"_s;
    return out;
}

// Set while this thread writes an entry: a warning Qt raises meanwhile is not logged (the
// log's lock is held), only passed on.
thread_local bool tl_writing = false;

void writeLocked(State& s, const QString& category, const QString& text)
{
    // Set before the time is formatted, so a Qt warning raised while formatting, cleaning or
    // writing is not routed back into this locked log. The guard clears the flag on every exit.
    tl_writing = true;
    const auto done = qScopeGuard([] { tl_writing = false; });
    // Local time with milliseconds, then the category and the cleaned text, as a single line
    // ending in "\n".
    const QString line = QDateTime::currentDateTime().toString(u"yyyy-MM-dd hh:mm:ss.zzz"_s) +
                         u' ' + category + u' ' + cleanLocked(s, text) + u'\n';
    append(s, line.toUtf8());
}

// Qt's warnings and errors (and those of libraries reporting through Qt) go to the log as
// well as where they went before. Debug and info output stays out: it is for developers,
// and the page's console messages arrive there.
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    State& s = state();
    QtMessageHandler previous = nullptr;
    if (tl_writing) {
        // Raised while this thread holds the log's lock: passed on to the output only.
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
        return;
    }
    {
        std::lock_guard lock(s.mutex);
        previous = s.previousHandler;
        // Only warning, critical and fatal messages are logged, and critical and fatal are both
        // labelled "error". The "js" category, which carries the page's console, is left out.
        const bool wanted = type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg;
        const bool pageConsole = context.category && qstrcmp(context.category, "js") == 0;
        if (s.open && wanted && !pageConsole)
            writeLocked(s, type == QtWarningMsg ? u"warning"_s : u"error"_s, text);
    }
    // The previous handler is read under the lock but called only after the lock is released, so a
    // handler that itself logs through Qt cannot block on this mutex.
    if (previous)
        previous(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

// Runs inside open with the mutex held. Each HOSTS address with a usable origin becomes a role.
// SSK, UPP, UPP2, SKEY and the card password become session secrets when they are at least
// kShortestSecret long.
void learnFromSettings(State& s, const QString& settingsFile)
{
    if (settingsFile.isEmpty() || !QFileInfo::exists(settingsFile))
        return;
    try {
        // ReadHosts fills missing keys with the built-in defaults, so roles are learnt for those
        // servers too.
        const Hosts hosts = ReadHosts(settingsFile);
        const QList<QPair<QString, QString>> roles = {
            {hosts.web1, u"WEB1"_s},      {hosts.web2, u"WEB2"_s}, {hosts.api, u"API"_s},
            {hosts.apiTls, u"API_TLS"_s}, {hosts.img, u"IMG"_s},   {hosts.down, u"DOWN"_s}};
        for (const auto& [address, role] : roles) {
            const QString origin = originOf(QUrl(address));
            if (!origin.isEmpty())
                s.roles.append({origin, role});
        }
        const QStringList system =
            profile::readMany(settingsFile, u"SYSTEM"_s,
                              {{u"SSK"_s, {}}, {u"UPP"_s, {}}, {u"UPP2"_s, {}}, {u"SKEY"_s, {}}});
        for (const QString& value : system)
            if (value.size() >= kShortestSecret)
                s.sessionSecrets.insert(value);
        const QString password = profile::read(settingsFile, u"ICSET"_s, u"IC_ICPWD"_s, {});
        if (password.size() >= kShortestSecret)
            s.sessionSecrets.insert(password);
    } catch (const std::exception&) {
        // A settings file that cannot be read leaves the roles unknown.
    }
}

} // namespace

QString folder(const QString& dataFolder)
{
    return dataFolder + u"/logs"_s;
}

// Checks the base name and then ".1" to ".4", so the list runs newest first and skips any number
// that is missing or is not a regular file.
QStringList files(const QString& dataFolder)
{
    QStringList result;
    const QString base = folder(dataFolder) + u'/' + QString::fromLatin1(kFileName);
    for (int i = 0; i < kFiles; ++i) {
        const QString path = i == 0 ? base : base + u'.' + QString::number(i);
        if (QFileInfo(path).isFile())
            result.append(path);
    }
    return result;
}

// A second call while open returns true and changes nothing, keeping the first folder, roles and
// secrets.
bool open(const QString& dataFolder, const QString& settingsFile)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.open)
        return true;
    s.folder = folder(dataFolder);
    // Private from the start (an older folder made with more is narrowed).
    if (!safefile::makeFolders(s.folder, 0700))
        return false;
    QFile::setPermissions(s.folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    s.path = s.folder + u'/' + QString::fromLatin1(kFileName);
    // On failure the log stays closed and no Qt handler is installed, so the program goes on
    // without a log.
    if (!openFile(s))
        return false;
    // Roles from an earlier open are dropped before the settings are read again.
    s.roles.clear();
    learnFromSettings(s, settingsFile);
    // open is set before the handler goes in, so a Qt warning arriving once the lock is released
    // is already logged.
    s.open = true;
    s.previousHandler = qInstallMessageHandler(onQtMessage);
    writeLocked(s, u"start"_s,
                u"ShopShell %1 started, data folder %2"_s.arg(AppVersion).arg(dataFolder));
    return true;
}

void close()
{
    State& s = state();
    QtMessageHandler previous = nullptr;
    {
        std::lock_guard lock(s.mutex);
        if (!s.open)
            return;
        // The end line is written while the file is still open and the secrets are still known, so
        // it is cleaned like any other entry.
        writeLocked(s, u"end"_s, u"ShopShell %1 ended"_s.arg(AppVersion));
        closeFile(s);
        s.open = false;
        previous = s.previousHandler;
        s.previousHandler = nullptr;
        s.secrets.clear();
        s.sessionSecrets.clear();
    }
    // Reinstalled outside the lock. A message arriving between the unlock and this call finds the
    // log closed and is only passed on.
    qInstallMessageHandler(previous);
}

bool isOpen()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.open;
}

void setRoles(const QList<QPair<QString, QString>>& originRoles)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.roles.clear();
    for (const auto& [address, role] : originRoles) {
        const QString origin = originOf(QUrl(address));
        if (!origin.isEmpty())
            s.roles.append({origin, role});
    }
}

// Joins every distinct role of the origin in the order the roles were added, so WEB1 and WEB2 on
// one origin give "WEB1/WEB2". An address with an empty or unknown origin gives "other".
QString roleOf(const QString& url)
{
    const QString origin = originOf(QUrl(url));
    State& s = state();
    std::lock_guard lock(s.mutex);
    QStringList matching;
    for (const auto& [known, role] : s.roles)
        if (known == origin && !matching.contains(role))
            matching.append(role);
    return matching.isEmpty() ? u"other"_s : matching.join(u'/');
}

// Secrets handed over while the log is closed are dropped.
void addSecret(const QString& value, SecretLife life)
{
    if (value.size() < kShortestSecret)
        return;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.open)
        return;
    if (life == SecretLife::Session) {
        s.sessionSecrets.insert(value);
        return;
    }
    // For recent secrets, a known one is moved to the back; a new one first evicts the front once
    // kMostSecrets are held, so the queue never grows past that count.
    const auto known = std::find(s.secrets.begin(), s.secrets.end(), value);
    if (known != s.secrets.end())
        s.secrets.erase(known); // used again: the newest
    else if (s.secrets.size() >= kMostSecrets)
        s.secrets.pop_front(); // the oldest goes; the session's secrets never do
    s.secrets.push_back(value);
}

QString clean(const QString& text)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return cleanLocked(s, text);
}

QString cutAddresses(const QString& text)
{
    static const QRegularExpression address(u"\\b(?:https?|wss?|ftp|file)://[^\\s\"'<>]*"_s,
                                            QRegularExpression::CaseInsensitiveOption);
    QString out;
    qsizetype last = 0;
    auto it = address.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        QString found = m.captured();
        const qsizetype cut = found.indexOf(QRegularExpression(u"[?#]"_s));
        if (cut >= 0)
            found.truncate(cut);
        // No user or password part.
        const qsizetype hostStart = found.indexOf(u"://"_s) + 3;
        qsizetype pathStart = found.indexOf(u'/', hostStart);
        if (pathStart < 0)
            pathStart = found.size();
        // The search runs back from just before the path, so an '@' inside the path is kept.
        const qsizetype at = found.lastIndexOf(u'@', pathStart - 1);
        if (at >= hostStart)
            found.remove(hostStart, at - hostStart + 1);
        out += found;
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

void write(const QString& category, const QString& text)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.open)
        writeLocked(s, category, text);
}

void request(const QString& method, const QString& url, long status, qint64 ms,
             const QString& error)
{
    if (!isOpen())
        return;
    const QUrl parsed(url);
    const QString role = roleOf(url);
    QString host = parsed.host();
    if (parsed.port() > 0)
        host += u':' + QString::number(parsed.port());
    QString text = u"%1 %2 %3 %4 status %5, %6 ms"_s
                       .arg(role, method, host, parsed.path().isEmpty() ? u"/"_s : parsed.path())
                       .arg(status)
                       .arg(ms);
    if (!error.isEmpty())
        text += u", failed: "_s + error;
    write(u"http"_s, text);
}

// A caption of exactly "卡号" has the whole text replaced. Otherwise only a leading non-space token
// followed by " 写卡完成" or " 写卡失败" is replaced, because the pattern is anchored at the start of the
// text.
void message(const QString& kind, const QString& caption, const QString& text)
{
    if (!isOpen())
        return;
    // Messages that carry what a card holds show the card number; the log keeps the rest.
    static const QRegularExpression cardLine(u"^\\S+(?= 写卡(完成|失败))"_s);
    QString shown = text;
    if (caption == u"卡号"_s)
        shown = u"(card number not logged)"_s;
    else
        shown.replace(cardLine, u"(card number)"_s);
    write(u"message"_s, u"%1 [%2] %3"_s.arg(kind, caption, shown));
}

void error(const QString& where, const QString& text)
{
    write(u"error"_s, where.isEmpty() ? text : where + u": "_s + text);
}

void pageLoadFailed(const QUrl& url, int errorCode, const QString& errorText)
{
    // url.toString keeps the query here; it is cut when the text passes through cleanLocked.
    error(u"page load"_s, u"%1 failed: %2 (%3)"_s.arg(url.toString(), errorText).arg(errorCode));
}

void device(const QString& text)
{
    write(u"device"_s, text);
}

// The secrets are recorded before the entry is written. The code comes back unchanged, so the call
// can wrap a device call's result.
int cardOperation(const char* operation, int cardType, int code,
                  std::initializer_list<QString> secrets)
{
    if (!isOpen())
        return code;
    for (const QString& secret : secrets)
        addSecret(secret);
    device(u"card %1, type %2: result %3"_s.arg(QString::fromLatin1(operation))
               .arg(cardType)
               .arg(code));
    return code;
}

// The timer starts at construction, so the durations reported by done and failed cover everything
// in between.
PageCall::PageCall(const QString& name, const QJsonArray& arguments) : m_name(name)
{
    m_timer.start();
    // The token a page hands over: never to be written.
    if ((name == u"VFinger"_s || name == u"VKQ"_s || name == u"GetToken"_s) &&
        !arguments.isEmpty() && arguments.at(0).isString())
        addSecret(arguments.at(0).toString(), SecretLife::Session);
}

// The result is made a secret before the entry is written and is returned unchanged. The entry
// gives only its kind: no result is "undefined", an empty text is "empty", and anything else is
// "text".
std::optional<QString> PageCall::done(std::optional<QString> result) const
{
    if (isOpen()) {
        // A card number or a template handed to the page is a secret from now on.
        if (result && (m_name == u"LoadIC"_s || m_name == u"GetFinger"_s))
            addSecret(*result);
        const QString kind = !result ? u"undefined"_s : result->isEmpty() ? u"empty"_s : u"text"_s;
        write(u"page"_s, u"%1 %2 ms %3"_s.arg(m_name).arg(m_timer.elapsed()).arg(kind));
    }
    return result;
}

// A null what gives "unknown error"; the text still passes through cleaning in write.
void PageCall::failed(const char* what) const
{
    if (isOpen())
        write(u"page"_s, u"%1 %2 ms error: %3"_s.arg(m_name)
                             .arg(m_timer.elapsed())
                             .arg(what ? QString::fromUtf8(what) : u"unknown error"_s));
}

} // namespace shopshell::supportlog
