#include "finger/FingerLibrary.h"
#include "common/BackgroundWork.h"

#include "common/BackendJson.h"
#include "common/Dialogs.h"
#include "common/Http.h"
#include "common/Profile.h"
#include "common/SafeFile.h"
#include "finger/ReorderWindow.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shopshell {
namespace {

const QString kSystem = QStringLiteral("SYSTEM");
const QString kVer = QStringLiteral("VER");

// The largest change list taken: a first sync of some two million changes.
constexpr qint64 kMaxChangeListBytes = qint64(256) * 1024 * 1024;
// The change list may take this long as a whole (a stall still ends it after the client's
// stall time): 256 MB at some 4 Mbit/s.
constexpr std::chrono::milliseconds kChangeListTimeout = std::chrono::minutes(10);

QString contentSection(const QString& category)
{
    return QStringLiteral("CONTENT") + category;
}

// A version as an integer; a text that is no number counts as 0.
qint64 versionNumber(const QString& text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok, 10);
    return ok ? value : 0;
}

QString withoutTrailingSlash(QString base)
{
    while (base.endsWith(u'/'))
        base.chop(1);
    return base;
}

QString escapeSingleQuoted(const QString& value)
{
    QString out;
    out.reserve(value.size() + 8);
    for (const QChar c : value) {
        if (c == u'\\' || c == u'\'')
            out.append(u'\\');
        out.append(c);
    }
    return out;
}

// What the file cannot hold is refused before it joins a batch, so that the templates
// gathered before it still reach the file (the same rules as the profile layer's).
void checkStorable(const QString& section, const QString& key, const QString& value)
{
    const auto hasBreak = [](const QString& s) { return s.contains(u'\n') || s.contains(u'\r'); };
    if (hasBreak(section) || section.contains(u']'))
        throw ProfileError("fingerprint category that cannot be a section name: " +
                           section.toStdString());
    const QString k = key.trimmed();
    if (k.isEmpty() || hasBreak(key) || key.contains(u'=') || k.startsWith(u';') ||
        k.startsWith(u'['))
        throw ProfileError("fingerprint user id that cannot be a key: '" + key.toStdString() + "'");
    if (hasBreak(value))
        throw ProfileError("fingerprint template of user " + key.toStdString() +
                           " contains a line break");
}

// The template of an image-server answer; empty when the body is empty.
QString templateFromAnswer(const HttpResponse& response)
{
    if (response.body.isEmpty())
        return {};
    const JsonObject answer = JsonObject::parse(response.body);
    if (!answer.has(QStringLiteral("data")))
        throw FingerLibraryError("fingerprint template answer without \"data\" (HTTP status " +
                                 std::to_string(response.status) + ")");
    return answer.text(QStringLiteral("data"));
}

// Where a template of a batch is in the batch's scratch file.
struct Stored
{
    qint64 offset = 0;
    qsizetype size = 0;
};

// The templates of one batch, kept in a file without a name beside the library until the
// batch is written out: a batch may be as large as the library (a first sync of 100,000
// templates writes out some 75 MB at its last step), far more than the sync should hold in
// memory. Only a small buffer is kept here. Errors are refused writes (ProfileError).
class TemplateStore
{
public:
    explicit TemplateStore(const QString& folder) : m_file(open(folder)) {}

    Stored add(const QString& text)
    {
        const QByteArray utf8 = text.toUtf8();
        const Stored at{m_written + m_buffer.size(), utf8.size()};
        m_buffer += utf8;
        if (m_buffer.size() >= kBuffer)
            flush();
        return at;
    }

    // Hands the buffer to the file: before the templates are read back.
    void flush()
    {
        if (m_buffer.isEmpty())
            return;
        try {
            m_file->append(m_buffer);
        } catch (const FileAccessError& e) {
            throw ProfileError(e.what());
        }
        m_written += m_buffer.size();
        m_buffer.resize(0);
    }

    QString text(const Stored& at) const
    {
        try {
            return QString::fromUtf8(m_file->read(at.offset, at.size));
        } catch (const FileAccessError& e) {
            throw ProfileError(e.what());
        }
    }

private:
    static constexpr qsizetype kBuffer = 256 * 1024;

    static std::unique_ptr<safefile::ScratchFile> open(const QString& folder)
    {
        try {
            return std::make_unique<safefile::ScratchFile>(folder);
        } catch (const FileAccessError& e) {
            throw ProfileError(e.what());
        }
    }

    std::unique_ptr<safefile::ScratchFile> m_file;
    QByteArray m_buffer;
    qint64 m_written = 0;
};

// The changes of one sync, gathered and written to the file in few accesses.
//
// The file must end up exactly as if every change had been written on its own, in order:
// a template written to a key already in the file replaces it in place, a new key goes to
// the end of its section, a new section to the end of the file, a withdrawn key disappears.
// Gathered writes keep their first place and their last value; writes of different keys
// commute with removals; a write and a removal of the same key are never gathered together
// (the batch is written out first). VER is written in the same rewrite as the templates it
// covers, so the file never claims a change whose template it lacks.
//
// A batch is written out when it holds as many bytes as the file had when the sync began
// plus what the sync has written since (at least 1 MB), in one rewrite of the file for the
// templates, the withdrawals and VER together: the file is rewritten a logarithmic number
// of times (about 8 times for a first sync of 100,000 templates of 1.5 KB), so the whole
// sync stays linear in the size of the library. The write-out runs on a worker of its own
// while the sync goes on downloading; the next one waits for it, so they stay in order.
// The batch's templates wait in a scratch file (TemplateStore), and the write-out streams
// the old file into the new one, so memory holds the batch's keys, not its templates nor
// the file.
class SyncBatch
{
public:
    SyncBatch(const QString& file, IDialogs& dialogs, QString version)
        : m_file(file), m_folder(QFileInfo(file).absolutePath()), m_dialogs(dialogs),
          m_version(std::move(version))
    {
        m_fileBytes = QFileInfo(file).size();
        m_threshold = std::max<qint64>(kMinBatchBytes, m_fileBytes);
    }

    ~SyncBatch()
    {
        // An error on the way out leaves the write-out under way to finish: nothing of it
        // may outlive the sync.
        m_writer.waitForJobs();
    }

    SyncBatch(const SyncBatch&) = delete;
    SyncBatch& operator=(const SyncBatch&) = delete;

    void write(const QString& category, const QString& userId, const QString& text)
    {
        if (m_lost)
            return;
        checkStorable(contentSection(category), userId, text);
        const QString key = userId.trimmed().toLower();
        if (section(category).removals.contains(key))
            flush();
        Section& s = section(category);
        if (!m_store)
            m_store = std::make_shared<TemplateStore>(m_folder);
        const Stored stored = m_store->add(text);
        const auto at = s.writeIndex.constFind(key);
        if (at != s.writeIndex.cend()) {
            m_bytes -= s.stored[std::size_t(at.value())].size;
            s.stored[std::size_t(at.value())] = stored;
        } else {
            if (s.writes.empty())
                s.firstWrite = ++m_writeSeq;
            s.writeIndex.insert(key, int(s.writes.size()));
            s.writes.emplace_back(userId, QString());
            s.stored.push_back(stored);
        }
        s.present.insert(key);
        m_bytes += stored.size + userId.size() + 2;
        m_dirty = true;
    }

    void remove(const QString& category, const QString& userId)
    {
        if (m_lost)
            return;
        checkStorable(contentSection(category), userId, {});
        const QString key = userId.trimmed().toLower();
        if (section(category).writeIndex.contains(key))
            flush();
        Section& s = section(category);
        if (!s.present.contains(key))
            return; // not in the file: nothing to remove
        s.present.remove(key);
        s.removals.insert(key);
        s.removalOrder.append(userId);
        m_dirty = true;
    }

    // RaiseFingerVersion, applied to the VER this sync has reached.
    void raise(const QString& version)
    {
        if (versionNumber(m_version) < versionNumber(version)) {
            m_version = version;
            m_versionDirty = true;
            m_dirty = true;
        }
    }

    // Starts a write-out when the batch is large; notices a finished one.
    void flushIfLarge()
    {
        if (m_writeOut && !m_writer.working())
            collect();
        if (m_bytes >= m_threshold)
            startWriteOut();
    }

    // Writes everything gathered out and waits for it. A file that is gone was cleared
    // since the sync began: the batch is dropped rather than a file begun that would claim
    // the cleared changes, and the sync is to stop (lost()).
    void flush()
    {
        startWriteOut();
        collect();
    }

    // The file was cleared while the sync ran: nothing more of it is written.
    bool lost() const { return m_lost; }

private:
    static constexpr qint64 kMinBatchBytes = 1 << 20;

    // Hands the gathered changes to a write-out of their own, after the one before.
    void startWriteOut()
    {
        collect();
        if (!m_dirty || m_lost)
            return;
        // New sections are added to the file in the order they were first written.
        std::vector<Section*> order;
        for (Section& s : m_sections)
            order.push_back(&s);
        std::stable_sort(order.begin(), order.end(), [](const Section* a, const Section* b) {
            return a->firstWrite < b->firstWrite;
        });
        if (m_store)
            m_store->flush();
        std::vector<profile::SectionChanges> changes;
        for (Section* s : order) {
            if (s->writes.empty() && s->removalOrder.isEmpty())
                continue;
            profile::SectionChanges c;
            c.section = s->name;
            c.writes = std::move(s->writes);
            c.removals = std::move(s->removalOrder);
            // The templates are read back one at a time as the write-out reaches them.
            c.valueOf = [store = m_store, stored = std::make_shared<const std::vector<Stored>>(
                                              std::move(s->stored))](std::size_t i) {
                return store->text((*stored)[i]);
            };
            changes.push_back(std::move(c));
            s->writes.clear();
            s->stored.clear();
            s->writeIndex.clear();
            s->removals.clear();
            s->removalOrder.clear();
            s->firstWrite = 0;
        }
        if (m_versionDirty) {
            profile::SectionChanges c;
            c.section = kSystem;
            c.writes = {{kVer, m_version}};
            c.writeIf = [version = m_version](const QString&, const QString& stored) {
                return versionNumber(stored) < versionNumber(version);
            };
            changes.push_back(std::move(c));
            m_versionDirty = false;
        }
        m_fileBytes += m_bytes;
        m_threshold = std::max<qint64>(kMinBatchBytes, m_fileBytes);
        m_dirty = false;
        m_bytes = 0;
        m_store.reset(); // the write-out keeps it until it is done; the next batch gets its own
        auto outcome = std::make_shared<WriteOutcome>();
        m_writer.post(
            [file = m_file, changes = std::move(changes), outcome]() -> BackgroundWork::Then {
                try {
                    // Under the file's write lock, so that no other writer (a clear of the
                    // library, another program) comes between the check and the rewrite.
                    const profile::WriteLock lock(file);
                    outcome->fileThere = QFileInfo::exists(file);
                    if (outcome->fileThere)
                        profile::changeSections(file, changes);
                } catch (...) {
                    outcome->error = std::current_exception();
                }
                return {};
            },
            {});
        m_writeOut = std::move(outcome);
    }

    // Waits for the write-out under way, if any; its error is raised here.
    void collect()
    {
        if (!m_writeOut)
            return;
        m_writer.waitForJobs();
        const std::shared_ptr<WriteOutcome> outcome = std::exchange(m_writeOut, nullptr);
        if (outcome->error)
            std::rethrow_exception(outcome->error);
        if (!outcome->fileThere && !m_lost) {
            m_lost = true;
            m_dialogs.information(kMsgFingerFileLost);
        }
    }

    // What a write-out found, taken back by the sync once it has run.
    struct WriteOutcome
    {
        bool fileThere = true; // false: the file was cleared since the sync began
        std::exception_ptr error;
    };

    struct Section
    {
        QString name;
        std::vector<std::pair<QString, QString>> writes; // user id, (template in the store)
        std::vector<Stored> stored;                      // the template of each write
        QHash<QString, int> writeIndex;                  // lower-case key -> place in `writes`
        QSet<QString> removals;                          // lower-case keys
        QStringList removalOrder;
        quint64 firstWrite = 0; // when the pending writes began (0: none)
        QSet<QString> present;  // lower-case keys in the file or pending
    };

    Section& section(const QString& category)
    {
        const QString name = contentSection(category);
        for (Section& s : m_sections) {
            if (s.name.compare(name, Qt::CaseInsensitive) == 0)
                return s;
        }
        Section s;
        s.name = name;
        // The keys the file holds now, read once per section and sync, so that a withdrawal
        // of a user who is not in the file costs nothing. A write-out under way cannot hold
        // keys of a section the sync has not touched yet.
        for (const QString& key : profile::keys(m_file, name))
            s.present.insert(key.trimmed().toLower());
        m_sections.push_back(std::move(s));
        return m_sections.back();
    }

    const QString& m_file;
    const QString m_folder;
    IDialogs& m_dialogs;
    std::shared_ptr<TemplateStore> m_store; // the templates of the batch being gathered
    QString m_version;
    bool m_versionDirty = false;
    bool m_dirty = false;
    bool m_lost = false;
    qint64 m_bytes = 0;
    qint64 m_fileBytes = 0;
    qint64 m_threshold = 0;
    quint64 m_writeSeq = 0;
    std::deque<Section> m_sections; // in the order the sync first touched them
    // The write-outs, one at a time, beside the sync's downloads; the sync waits for each
    // before the next and takes its outcome back itself (no continuation).
    BackgroundWork m_writer{nullptr};
    std::shared_ptr<WriteOutcome> m_writeOut; // the write-out under way (null: none)
};

// One element of the change list.
struct Change
{
    QString userId;
    QString userLb;
    QString fingerName;
    QString version;
};

// The changes read from the list and not yet taken up, in order, kept compactly (a few
// dozen bytes each) as the list arrives, which is faster than their templates.
class ChangeQueue
{
public:
    void push(const Change& c)
    {
        for (const QString* text : {&c.userId, &c.userLb, &c.fingerName, &c.version}) {
            const QByteArray utf8 = text->toUtf8();
            const quint32 size = quint32(utf8.size());
            m_bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
            m_bytes.append(utf8.constData(), size_t(utf8.size()));
        }
        ++m_count;
    }

    bool empty() const { return m_count == 0; }

    Change pop()
    {
        Change c;
        for (QString* text : {&c.userId, &c.userLb, &c.fingerName, &c.version}) {
            quint32 size = 0;
            std::memcpy(&size, m_bytes.data() + m_read, sizeof size);
            m_read += sizeof size;
            *text = QString::fromUtf8(m_bytes.data() + m_read, qsizetype(size));
            m_read += size;
        }
        --m_count;
        // What was taken is given back once it is most of the buffer.
        if (m_count == 0) {
            m_bytes.clear();
            m_read = 0;
        } else if (m_read > (1 << 20) && m_read > m_bytes.size() / 2) {
            m_bytes.erase(0, m_read);
            m_read = 0;
        }
        return c;
    }

private:
    std::string m_bytes;
    std::size_t m_read = 0;
    qsizetype m_count = 0;
};

} // namespace

FingerLibrary::FingerLibrary(QString file, QString apiBase, QString imgBase, IDialogs& dialogs,
                             HttpFactory httpFactory, FingerSyncOptions options)
    : m_file(std::move(file)), m_apiBase(withoutTrailingSlash(std::move(apiBase))),
      m_imgBase(withoutTrailingSlash(std::move(imgBase))), m_dialogs(dialogs),
      m_httpFactory(std::move(httpFactory)), m_options(std::move(options))
{
    m_options.maxInFlight = std::max(1, m_options.maxInFlight);
}

int fingerSyncInFlight(const QString& iniFile)
{
    bool ok = false;
    const int value =
        profile::read(iniFile, QStringLiteral("FINGER"), QStringLiteral("PARALLEL"), QString())
            .toInt(&ok, 10);
    return ok && value >= 1 && value <= 32 ? value : 8;
}

bool ClearFingerLibrary(const QString& file)
{
    return profile::removeFile(file);
}

QString FingerLibrary::ReadFingerVersion() const
{
    if (!QFileInfo::exists(m_file))
        profile::write(m_file, kSystem, kVer, QStringLiteral("0"));
    return profile::read(m_file, kSystem, kVer, QStringLiteral("0"));
}

void FingerLibrary::RaiseFingerVersion(const QString& version) const
{
    if (!QFileInfo::exists(m_file)) {
        m_dialogs.information(kMsgFingerFileLost);
        return;
    }
    const QString stored = profile::read(m_file, kSystem, kVer, QStringLiteral("0"));
    if (versionNumber(stored) < versionNumber(version))
        profile::write(m_file, kSystem, kVer, version);
}

void FingerLibrary::WriteFingerTemplate(const QString& category, const QString& userId,
                                        const QString& fingerTemplate) const
{
    profile::write(m_file, contentSection(category), userId, fingerTemplate);
}

void FingerLibrary::DeleteFingerTemplate(const QString& category, const QString& userId) const
{
    profile::remove(m_file, contentSection(category), userId);
}

QByteArray FingerLibrary::changeListBody(const QString& version, const QString& token)
{
    const QString body = QStringLiteral("{'i_maxversion':'") + escapeSingleQuoted(version) +
                         QStringLiteral("','token':'") + escapeSingleQuoted(token) +
                         QStringLiteral("'}");
    return body.toUtf8();
}

QString FingerLibrary::templateUrl(const QString& imgBase, const QString& fileName)
{
    return withoutTrailingSlash(imgBase) + QStringLiteral("/api/finger/read?uri=") +
           QString::fromLatin1(QUrl::toPercentEncoding(fileName));
}

QString FingerLibrary::downloadWith(IHttpClient& http, const QString& fileName) const
{
    return templateFromAnswer(http.get(templateUrl(m_imgBase, fileName)));
}

QString FingerLibrary::DownloadFingerTemplate(const QString& fileName) const
{
    const std::unique_ptr<IHttpClient> http = m_httpFactory();
    return downloadWith(*http, fileName);
}

void FingerLibrary::EnumFingerTemplates(const QString& category, TFingerTemplateProc callback) const
{
    if (!QFileInfo::exists(m_file))
        profile::write(m_file, kSystem, kVer, QStringLiteral("0"));
    // One pass over the file: each template is handed over as it is read, so a library of
    // any size is never held in memory here.
    profile::forEachEntry(m_file, contentSection(category),
                          [&](const QString& key, const QString& value) {
                              if (value.isEmpty() || !callback)
                                  return;
                              bool ok = false;
                              const int fpid = key.toInt(&ok, 10);
                              if (!ok)
                                  return; // stays in the file, cannot go into the reader's cache
                              try {
                                  callback(fpid, value);
                              } catch (...) {
                                  // A template the window could not take is skipped; the others
                                  // still load.
                              }
                          });
}

void FingerLibrary::SyncFingerLibrary(const QString& category, const QString& token,
                                      TFingerTemplateProc callback) const
{
    if (SyncFingerChanges(token) == SyncOutcome::Complete)
        EnumFingerTemplates(category, callback);
}

FingerLibrary::SyncOutcome FingerLibrary::SyncFingerChanges(const QString& token) const
{
    const QString version = ReadFingerVersion();
    if (version.isEmpty()) {
        m_dialogs.information(kMsgFingerVersionBad);
        return SyncOutcome::Stopped;
    }
    if (cancelled())
        return SyncOutcome::Cancelled;
    const std::unique_ptr<IHttpClient> http = m_httpFactory();

    static const QString kData = QStringLiteral("data");
    static const QString kUserId = QStringLiteral("userid");
    static const QString kUserLb = QStringLiteral("userlb");
    static const QString kFingerName = QStringLiteral("fingername");
    static const QString kVersion = QStringLiteral("version");

    // The change list is read as it arrives, in the same loop as the template requests:
    // each complete element joins the queue, and the templates are asked for while the
    // rest of the list is still coming. A fault of the list (its transport, its JSON, an
    // element without one of its members) ends it there: the changes before the fault are
    // applied, then the fault is raised.
    ChangeQueue queue;
    qint64 listed = 0;
    JsonStreamReader reader(kData, [&](const JsonObject& element) {
        ++listed;
        for (const QString* member : {&kUserId, &kUserLb, &kFingerName, &kVersion}) {
            if (!element.has(*member))
                throw FingerLibraryError("fingerprint change " + std::to_string(listed) +
                                         " has no member \"" + member->toStdString() + "\"");
        }
        queue.push({element.text(kUserId), element.text(kUserLb), element.text(kFingerName),
                    element.text(kVersion)});
    });
    std::exception_ptr listFailure;
    bool listDone = false;
    HttpRequest listRequest;
    listRequest.method = HttpRequest::Method::PostJson;
    listRequest.url = m_apiBase + QStringLiteral("/bg/api/membership/getnewfingers");
    listRequest.body = changeListBody(version, token);
    listRequest.followRedirects = false;
    listRequest.maxBodyBytes = kMaxChangeListBytes;
    listRequest.deadline = kChangeListTimeout;
    listRequest.bodySink = [&](long, const HttpHeaders&, QByteArrayView piece) {
        try {
            reader.feed(piece);
            return true;
        } catch (...) {
            listFailure = std::current_exception();
            return false;
        }
    };

    // The changes taken up and not applied yet, in list order, so that templates answered
    // early wait in a bounded window until every earlier change is applied. Request 0 is the
    // change list; template requests follow in list order, each answered under its request
    // number.
    ReorderWindow<Change, HttpResult> pending(
        std::size_t(std::max(256, m_options.maxInFlight * 64)));
    qsizetype requests = 0;
    InFlightLimit inFlight(m_options.maxInFlight, m_options.now);

    SyncBatch batch(m_file, m_dialogs, version);
    SyncOutcome outcome = SyncOutcome::Complete;
    bool stopping = false;
    std::exception_ptr failure;

    // Applies the changes at the head of `pending` as far as their answers are there.
    // False once the sync has to stop.
    const auto applyReady = [&]() -> bool {
        while (std::optional<ReorderWindow<Change, HttpResult>::Ready> ready =
                   pending.takeReady()) {
            const Change& c = ready->item;
            if (ready->answer) {
                const HttpResult& f = *ready->answer;
                if (f.cancelled || (!f.ok && cancelled())) {
                    outcome = SyncOutcome::Cancelled;
                    return false;
                }
                if (!f.ok)
                    throw HttpError(f.error.toStdString(), f.failure, f.host);
                const QString text = templateFromAnswer(f.response);
                if (text.isEmpty()) {
                    batch.flush();
                    m_dialogs.information(kMsgFingerDownloadFailed);
                    outcome = SyncOutcome::Stopped;
                    return false;
                }
                batch.write(c.userLb, c.userId, text);
            } else {
                batch.remove(c.userLb, c.userId);
            }
            batch.raise(c.version);
            batch.flushIfLarge();
            if (batch.lost()) {
                outcome = SyncOutcome::Stopped;
                return false;
            }
        }
        return true;
    };

    const auto next = [&]() -> std::optional<HttpRequest> {
        if (requests == 0) {
            ++requests;
            return listRequest;
        }
        if (stopping)
            return std::nullopt;
        if (cancelled()) {
            outcome = SyncOutcome::Cancelled;
            stopping = true;
            return std::nullopt;
        }
        try {
            for (;;) {
                while (!queue.empty() && !pending.full() && pending.awaiting() < inFlight.limit()) {
                    Change change = queue.pop();
                    if (change.fingerName.isEmpty()) {
                        pending.add(std::move(change)); // a withdrawal: nothing to ask for
                        continue;
                    }
                    HttpRequest r;
                    r.url = templateUrl(m_imgBase, change.fingerName);
                    pending.addAwaiting(std::move(change), requests++);
                    return r;
                }
                // Withdrawals at the head need no answer: apply them and go on.
                if (!applyReady()) {
                    stopping = true;
                    return std::nullopt;
                }
                if (pending.awaiting() >= inFlight.limit())
                    return std::nullopt; // asked again as answers come
                if (queue.empty() || pending.full()) {
                    inFlight.skipMeasure();
                    return std::nullopt;
                }
            }
        } catch (...) {
            failure = std::current_exception();
            stopping = true;
            return std::nullopt;
        }
    };

    const auto onResult = [&](qsizetype index, HttpResult&& result) -> bool {
        if (stopping)
            return false;
        try {
            if (index == 0) {
                listDone = true;
                if (result.cancelled) {
                    outcome = SyncOutcome::Cancelled;
                    stopping = true;
                } else if (!result.ok) {
                    if (!listFailure)
                        listFailure = std::make_exception_ptr(
                            HttpError(result.error.toStdString(), result.failure, result.host));
                } else if (!listFailure && reader.received() > 0) {
                    reader.finish();
                }
            } else {
                // Applied when `next` is asked again, after the next request went out: the
                // server works on it meanwhile.
                if (!listDone)
                    inFlight.skipMeasure(); // the list shares the server and the link
                inFlight.answered();
                pending.answer(index, std::move(result));
            }
        } catch (...) {
            if (index == 0 && !listFailure)
                listFailure = std::current_exception();
            else
                failure = std::current_exception();
            stopping = failure != nullptr;
        }
        return !stopping;
    };

    try {
        // `next` keeps the template requests within the limit itself; the run's own cap is
        // one above the list and the most templates, so that `next` is always asked once
        // more after it gave a request, and applies the answers that came meanwhile.
        http->runParallel(next, m_options.maxInFlight + 2, onResult, /*askAgain=*/true);
        // The answers that came last.
        if (!failure && !stopping) {
            try {
                if (!applyReady())
                    stopping = true;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
        if (outcome == SyncOutcome::Complete && listDone && !listFailure &&
            reader.received() == 0) {
            outcome = SyncOutcome::Stopped; // an empty answer: nothing to apply
        }
        if (outcome == SyncOutcome::Complete && (!listDone || !pending.empty() || !queue.empty()))
            outcome = SyncOutcome::Cancelled; // requests that ended without an answer
        if (outcome == SyncOutcome::Complete && cancelled())
            outcome = SyncOutcome::Cancelled;
        if (outcome == SyncOutcome::Complete && listFailure)
            std::rethrow_exception(listFailure);
        batch.flush();
        if (batch.lost())
            outcome = SyncOutcome::Stopped;
    } catch (...) {
        // Keep what was processed before the failure, with its VER.
        try {
            batch.flush();
        } catch (...) {
            // The first error is the one to report; the next sync asks again from the VER
            // the file holds.
        }
        throw;
    }
    return outcome;
}

} // namespace shopshell
