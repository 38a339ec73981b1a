/*
 * Stores each punch as one small JSON file in a folder, with rejected ones in its "rejected"
 * subfolder, using writes that survive a kill. writeDurably and removeDurably do the file work: on
 * POSIX a temporary file, sync, rename and folder sync; on Windows QSaveFile. serialise and parse
 * convert between KeptPunch and the JSON fields, and readPunchFile limits what is read. Each file
 * name begins with a zero-padded 16-digit counter, so listing by name gives the order made;
 * nextName takes the counter from the last name in both folders. pending() leaves out any id
 * already in the rejected folder, which lets reject write the rejected copy before deleting the
 * pending one.
 */
#include "attendance/PunchStore.h"

#include "common/Profile.h"
#include "common/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <optional>

#ifdef _WIN32
#include <QSaveFile>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace shopshell::kq {
using namespace Qt::StringLiterals;

namespace {

// Only names ending in this are listed, so a leftover temporary such as "x.json.tmp" is never read
// as a punch.
const QString kSuffix = u".json"_s;
const QString kTempSuffix = u".tmp"_s;
// A kept punch is a few hundred bytes; a larger file is no punch of ours.
constexpr qsizetype kLargestPunchFile = 64 * 1024;

// Every write failure becomes a ProfileError naming the path; outside Windows the text for errno
// at the time of the call is appended.
[[noreturn]] void refuse(const QString& path, const char* what)
{
#ifdef _WIN32
    throw ProfileError("cannot write " + path.toStdString() + ": " + what);
#else
    throw ProfileError("cannot write " + path.toStdString() + ": " + what + " (" +
                       std::strerror(errno) + ")");
#endif
}

#ifndef _WIN32
void syncFolder(const QString& folder)
{
    // O_DIRECTORY makes the open fail for anything that is not a folder; the fsync makes this
    // folder's entry changes (create, rename, delete) durable.
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        refuse(folder, "cannot open the folder");
    const int synced = ::fsync(fd);
    ::close(fd);
    if (synced != 0)
        refuse(folder, "cannot sync the folder");
}
#endif

// Makes `folder` (and its parents) when missing; a new folder is synced into its parent.
void ensureFolder(const QString& folder)
{
    // An existing folder is used as it is, with its permissions unchanged.
    if (QFileInfo(folder).isDir())
        return;
    if (!safefile::makeFolders(folder, 0700)) // private from the start
        refuse(folder, "cannot make the folder");
#ifndef _WIN32
    // Only the direct parent is synced, so the new folder's own entry survives a kill.
    syncFolder(QFileInfo(folder).absolutePath());
#endif
}

// Writes `bytes` as `folder`/`name`: a temporary file written and synced, renamed over the
// name, the folder synced. A kill leaves the old file or the new one, never a part.
void writeDurably(const QString& folder, const QString& name, const QByteArray& bytes)
{
    ensureFolder(folder);
    const QString path = folder + u'/' + name;
#ifdef _WIN32
    QSaveFile out(path);
    // QSaveFile writes to a temporary and commit replaces path, so a failure leaves the old file.
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        refuse(path, "the write failed");
#else
    // The temporary sits beside the target, so the rename stays within one folder.
    const QString temp = path + kTempSuffix;
    const QByteArray tempName = QFile::encodeName(temp);
    // A regular file only: a link is not followed and a FIFO in its place is refused at once
    // instead of waiting for a reader.
    const int fd = safefile::openRegular(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        refuse(temp, "cannot create the file");
    qsizetype done = 0;
    // write may take fewer bytes than asked, so the loop resumes at done until all are written;
    // EINTR is retried.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 also counts as failure, so the loop cannot spin without progress; the
        // temporary is unlinked so no partial file stays.
        if (n <= 0) {
            ::close(fd);
            ::unlink(tempName.constData());
            refuse(temp, "the write failed");
        }
        done += n;
    }
    // The data is synced before the rename, so the final name never refers to unwritten data.
    if (::fsync(fd) != 0) {
        ::close(fd);
        ::unlink(tempName.constData());
        refuse(temp, "cannot sync the file");
    }
    ::close(fd);
    // rename replaces an existing file in one step, which setState relies on when it rewrites a
    // punch under the same name.
    if (::rename(tempName.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tempName.constData());
        refuse(path, "cannot rename the file into place");
    }
    // The folder sync makes the rename itself durable.
    syncFolder(folder);
#endif
}

void removeDurably(const QString& folder, const QString& name)
{
    const QString path = folder + u'/' + name;
    // A missing file is no error, so removing a punch twice succeeds.
    if (!QFile::exists(path))
        return;
    if (!QFile::remove(path))
        refuse(path, "cannot remove the file");
#ifndef _WIN32
    syncFolder(folder);
#endif
}

QByteArray serialise(const KeptPunch& kept)
{
    const Punch& p = kept.punch;
    // No token field is written, so a token never reaches disk.
    QJsonObject o{
        {u"i_id"_s, p.id},
        {u"i_kqid"_s, p.shiftId},
        {u"d_time"_s, p.time},
        {u"i_step"_s, p.step},
        {u"state"_s, kept.state == KeptPunch::State::Unsent ? u"unsent"_s : u"unconfirmed"_s}};
    // Only one identity is written: the employee id when there is one, otherwise the number.
    if (!p.employeeId.isEmpty())
        o.insert(u"i_ygid"_s, p.employeeId);
    else
        o.insert(u"v_kqno"_s, p.number);
    if (!kept.msg.isEmpty())
        o.insert(u"msg"_s, kept.msg);
    // One compact line with a trailing newline.
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// The bytes of a kept punch's file: a regular file only, opened without following a link
// and without waiting on a FIFO; nothing for anything else, an unreadable file or one larger
// than a punch.
std::optional<QByteArray> readPunchFile(const QString& path)
{
#ifdef _WIN32
    QFile file(path);
    // A link is refused before opening; an unopenable file gives nothing.
    if (QFileInfo(file).isSymLink() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte more than the limit is read, which is enough to tell an oversize file without
    // reading all of it.
    QByteArray bytes = file.read(kLargestPunchFile + 1);
#else
    const int fd = safefile::openRegular(path, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
        // Stops once past the limit: a 70 KB file stops after the 17th 4096-byte chunk at 69,632
        // bytes, more than 65,536, and gives nothing.
        if (bytes.size() > kLargestPunchFile)
            break;
    }
    ::close(fd);
#endif
    if (bytes.size() > kLargestPunchFile)
        return std::nullopt;
    return bytes;
}

bool parse(const QString& folder, const QString& name, KeptPunch& kept)
{
    const std::optional<QByteArray> bytes = readPunchFile(folder + u'/' + name);
    if (!bytes)
        return false;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &error);
    // Bad JSON or a non-object leaves the file unlisted; no error is raised.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    kept.name = name;
    kept.punch.id = o.value(u"i_id"_s).toString();
    kept.punch.shiftId = o.value(u"i_kqid"_s).toString();
    kept.punch.time = o.value(u"d_time"_s).toString();
    kept.punch.step = o.value(u"i_step"_s).toString();
    kept.punch.employeeId = o.value(u"i_ygid"_s).toString();
    kept.punch.number = o.value(u"v_kqno"_s).toString();
    // Anything but "unsent", a missing state included, reads as Unconfirmed.
    kept.state = o.value(u"state"_s).toString() == u"unsent"_s ? KeptPunch::State::Unsent
                                                               : KeptPunch::State::Unconfirmed;
    kept.msg = o.value(u"msg"_s).toString();
    // A file without an i_id is not listed.
    return !kept.punch.id.isEmpty();
}

QStringList names(const QString& folder)
{
    // Sorted by name, so the zero-padded counter prefix gives the order made.
    return QDir(folder).entryList({u"*"_s + kSuffix}, QDir::Files | QDir::System, QDir::Name);
}

QList<KeptPunch> list(const QString& folder, const QSet<QString>& leaveOut = {})
{
    QList<KeptPunch> out;
    for (const QString& name : names(folder)) {
        KeptPunch kept;
        // A file that fails to parse stays on disk but is not listed.
        if (parse(folder, name, kept) && !leaveOut.contains(kept.punch.id))
            out.append(kept);
    }
    return out;
}

qint64 orderOf(const QString& name)
{
    // The counter is the text before the first '-'; a name with no number there gives 0.
    return name.section(u'-', 0, 0).toLongLong();
}

} // namespace

void writeFileDurably(const QString& path, const QByteArray& bytes)
{
    const QFileInfo info(path);
    writeDurably(info.absolutePath(), info.fileName(), bytes);
}

QString newPunchId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

PunchStore::PunchStore(QString folder) : m_folder(std::move(folder)) {}

QString PunchStore::rejectedFolder() const
{
    return m_folder + u"/rejected"_s;
}

QString PunchStore::nextName(const QString& id) const
{
    // The counter is the highest last-name prefix in either folder plus one, so a number used by a
    // rejected punch is not reused: with pending ending at 7 and rejected at 9, the name is
    // "0000000000000010-<id>.json".
    qint64 last = 0;
    for (const QString& folder : {m_folder, rejectedFolder()}) {
        const QStringList all = names(folder);
        if (!all.isEmpty())
            last = std::max(last, orderOf(all.last()));
    }
    return u"%1-%2"_s.arg(last + 1, 16, 10, QChar(u'0')).arg(id) + kSuffix;
}

KeptPunch PunchStore::keep(Punch punch, KeptPunch::State state)
{
    // The token is cleared before anything is written.
    punch.token.clear();
    // A caller's id is kept, so a punch kept again keeps its id.
    if (punch.id.isEmpty())
        punch.id = newPunchId();
    KeptPunch kept;
    kept.state = state;
    kept.punch = std::move(punch);
    kept.name = nextName(kept.punch.id);
    // Returns only once the file is durable; on failure ProfileError is thrown and nothing is
    // returned.
    writeDurably(m_folder, kept.name, serialise(kept));
    return kept;
}

void PunchStore::setState(const KeptPunch& kept, KeptPunch::State state)
{
    // A punch already removed is not written back.
    if (!QFile::exists(m_folder + u'/' + kept.name))
        return;
    KeptPunch changed = kept;
    changed.state = state;
    // The same name is kept, so the punch keeps its place in the order.
    writeDurably(m_folder, kept.name, serialise(changed));
}

void PunchStore::remove(const KeptPunch& kept)
{
    removeDurably(m_folder, kept.name);
}

void PunchStore::reject(const KeptPunch& kept, const QString& msg)
{
    KeptPunch refused = kept;
    refused.msg = msg;
    // Written to the list first: a kill in between leaves it in both places, and a punch
    // on the rejected list is never listed as pending.
    writeDurably(rejectedFolder(), kept.name, serialise(refused));
    removeDurably(m_folder, kept.name);
}

QList<KeptPunch> PunchStore::pending() const
{
    QSet<QString> refused;
    // Ids on the rejected list are collected first so that a punch also left in the main folder by
    // an interrupted reject is not listed as pending.
    for (const KeptPunch& r : list(rejectedFolder()))
        refused.insert(r.punch.id);
    return list(m_folder, refused);
}

QList<KeptPunch> PunchStore::rejected() const
{
    return list(rejectedFolder());
}

int PunchStore::pendingCount() const
{
    // Each count rereads and parses both folders.
    return int(pending().size());
}

int PunchStore::rejectedCount() const
{
    return int(rejected().size());
}

} // namespace shopshell::kq
