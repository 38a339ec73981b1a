#include "finger/FingerLibrary.h"

#include "common/BackendJson.h"
#include "common/Dialogs.h"
#include "common/Http.h"
#include "common/Profile.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace shopshell {
namespace {

const QString kSystem = QStringLiteral("SYSTEM");
const QString kVer = QStringLiteral("VER");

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

// The changes of one sync, gathered in memory and written to the file in few accesses.
//
// The file must end up exactly as if every change had been written on its own, in order:
// a template written to a key already in the file replaces it in place, a new key goes to
// the end of its section, a new section to the end of the file, a withdrawn key disappears.
// Gathered writes keep their first place and their last value; writes of different keys
// commute with removals; a write and a removal of the same key are never gathered together
// (the batch is written out first). VER is written after the templates it covers, so the
// file never claims a change whose template it lacks.
//
// The batch is written out when it holds as many bytes as the file had at the last
// write-out (at least 1 MB): the file is rewritten a logarithmic number of times, so the
// whole sync stays linear in the number of templates.
class SyncBatch
{
public:
    SyncBatch(const QString& file, IDialogs& dialogs, QString version)
        : m_file(file), m_dialogs(dialogs), m_version(std::move(version))
    {
        m_threshold = std::max<qint64>(kMinBatchBytes, QFileInfo(file).size());
    }

    void write(const QString& category, const QString& userId, const QString& text)
    {
        if (m_lost)
            return;
        checkStorable(contentSection(category), userId, text);
        const QString key = userId.trimmed().toLower();
        if (section(category).removals.contains(key))
            flush();
        Section& s = section(category);
        const auto at = s.writeIndex.constFind(key);
        if (at != s.writeIndex.cend()) {
            m_bytes -= s.writes[at.value()].second.size();
            s.writes[at.value()].second = text;
        } else {
            if (s.writes.empty())
                s.firstWrite = ++m_writeSeq;
            s.writeIndex.insert(key, int(s.writes.size()));
            s.writes.emplace_back(userId, text);
        }
        s.present.insert(key);
        m_bytes += text.size() + userId.size() + 2;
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

    void flushIfLarge()
    {
        if (m_bytes >= m_threshold)
            flush();
    }

    // Writes the gathered changes out, all under the file's write lock, so that no other
    // writer (a clear of the library, another program) comes between the templates and
    // the VER that covers them. A file that is gone was cleared since the sync began: the
    // batch is dropped rather than a file begun that would claim the cleared changes, and
    // the sync is to stop (lost()).
    void flush()
    {
        if (!m_dirty || m_lost)
            return;
        if (!writeOut()) {
            m_lost = true;
            m_dialogs.information(kMsgFingerFileLost); // the lock is given back by now
        }
    }

    // The file was cleared while the sync ran: nothing more of it is written.
    bool lost() const { return m_lost; }

private:
    static constexpr qint64 kMinBatchBytes = 1 << 20;

    // False when the file is gone.
    bool writeOut()
    {
        const profile::WriteLock lock(m_file);
        if (!QFileInfo::exists(m_file))
            return false;
        // New sections are added to the file in the order they were first written.
        std::vector<Section*> order;
        for (Section& s : m_sections)
            order.push_back(&s);
        std::stable_sort(order.begin(), order.end(), [](const Section* a, const Section* b) {
            return a->firstWrite < b->firstWrite;
        });
        for (Section* s : order) {
            if (!s->writes.empty())
                profile::writeMany(m_file, s->name, s->writes);
        }
        for (Section& s : m_sections) {
            // All withdrawals of a section in one rewrite of the file.
            profile::removeMany(m_file, s.name, s.removalOrder);
            s.writes.clear();
            s.writeIndex.clear();
            s.removals.clear();
            s.removalOrder.clear();
            s.firstWrite = 0;
        }
        if (m_versionDirty) {
            const QString stored = profile::read(m_file, kSystem, kVer, QStringLiteral("0"));
            if (versionNumber(stored) < versionNumber(m_version))
                profile::write(m_file, kSystem, kVer, m_version);
            m_versionDirty = false;
        }
        m_dirty = false;
        m_bytes = 0;
        m_threshold = std::max<qint64>(kMinBatchBytes, QFileInfo(m_file).size());
        return true;
    }

    struct Section
    {
        QString name;
        std::vector<std::pair<QString, QString>> writes;
        QHash<QString, int> writeIndex; // lower-case key -> place in `writes`
        QSet<QString> removals;         // lower-case keys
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
        // of a user who is not in the file costs nothing.
        for (const QString& key : profile::keys(m_file, name))
            s.present.insert(key.trimmed().toLower());
        m_sections.push_back(std::move(s));
        return m_sections.back();
    }

    const QString& m_file;
    IDialogs& m_dialogs;
    QString m_version;
    bool m_versionDirty = false;
    bool m_dirty = false;
    bool m_lost = false;
    qint64 m_bytes = 0;
    qint64 m_threshold = 0;
    quint64 m_writeSeq = 0;
    std::vector<Section> m_sections; // in the order the sync first touched them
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
    const QString section = contentSection(category);
    const QStringList keys = profile::keys(m_file, section);
    if (keys.isEmpty())
        return;
    std::vector<std::pair<QString, QString>> wanted;
    wanted.reserve(keys.size());
    for (const QString& key : keys)
        wanted.emplace_back(key, QString());
    const QStringList values = profile::readMany(m_file, section, wanted);
    for (qsizetype i = 0; i < keys.size() && i < values.size(); ++i) {
        if (values[i].isEmpty())
            continue;
        bool ok = false;
        const int fpid = keys[i].toInt(&ok, 10);
        if (!ok)
            continue; // stays in the file, cannot go into the reader's cache
        if (!callback)
            continue;
        try {
            callback(fpid, values[i]);
        } catch (...) {
            // A template the window could not take is skipped; the others still load.
        }
    }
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
    const HttpResponse changes =
        http->postJson(m_apiBase + QStringLiteral("/bg/api/membership/getnewfingers"),
                       changeListBody(version, token));
    if (changes.body.isEmpty())
        return SyncOutcome::Stopped;
    const JsonObject answer = JsonObject::parse(changes.body);
    const std::vector<JsonObject> elements = answer.objects(QStringLiteral("data"));

    static const QString kUserId = QStringLiteral("userid");
    static const QString kUserLb = QStringLiteral("userlb");
    static const QString kFingerName = QStringLiteral("fingername");
    static const QString kVersion = QStringLiteral("version");

    // The first element that lacks a member: the sync applies everything before it, then
    // raises. Nothing at or after it is asked for.
    std::size_t usable = elements.size();
    std::string malformed;
    for (std::size_t i = 0; i < elements.size() && malformed.empty(); ++i) {
        for (const QString* member : {&kUserId, &kUserLb, &kFingerName, &kVersion}) {
            if (!elements[i].has(*member)) {
                usable = i;
                malformed = "fingerprint change " + std::to_string(i + 1) + " has no member \"" +
                            member->toStdString() + "\"";
                break;
            }
        }
    }

    // The changes are taken in windows of a bounded number: within a window the template
    // requests run in parallel and their answers wait in a reorder buffer until every
    // earlier change is applied, so at most one window of templates is held in memory.
    const std::size_t window = std::size_t(std::max(256, m_options.maxInFlight * 64));
    SyncBatch batch(m_file, m_dialogs, version);
    SyncOutcome outcome = SyncOutcome::Complete;
    try {
        for (std::size_t start = 0; start < usable && outcome == SyncOutcome::Complete;
             start += window) {
            const std::size_t end = std::min(usable, start + window);
            std::vector<QString> urls;
            std::vector<std::size_t> requestOf(end - start, SIZE_MAX); // element -> request
            for (std::size_t i = start; i < end; ++i) {
                const QString name = elements[i].text(kFingerName);
                if (!name.isEmpty()) {
                    requestOf[i - start] = urls.size();
                    urls.push_back(templateUrl(m_imgBase, name));
                }
            }
            std::vector<std::optional<HttpResult>> arrived(urls.size());
            std::size_t next = start; // the first change not applied yet

            // Applies the changes from `next` on as far as their answers are there. False
            // once the sync has to stop.
            const auto applyReady = [&]() -> bool {
                for (; next < end; ++next) {
                    const JsonObject& e = elements[next];
                    const QString userId = e.text(kUserId);
                    const QString userLb = e.text(kUserLb);
                    const std::size_t request = requestOf[next - start];
                    if (request != SIZE_MAX) {
                        std::optional<HttpResult>& fetched = arrived[request];
                        if (!fetched)
                            return true; // still in flight: later answers wait
                        const HttpResult f = std::move(*fetched);
                        fetched.reset();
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
                        batch.write(userLb, userId, text);
                    } else {
                        batch.remove(userLb, userId);
                    }
                    batch.raise(e.text(kVersion));
                    batch.flushIfLarge();
                    if (batch.lost()) {
                        outcome = SyncOutcome::Stopped;
                        return false;
                    }
                }
                return true;
            };

            std::exception_ptr failure;
            if (applyReady() && !urls.empty()) {
                std::size_t pulled = 0;
                http->runParallel(
                    [&]() -> std::optional<HttpRequest> {
                        if (pulled == urls.size())
                            return std::nullopt;
                        HttpRequest r;
                        r.url = urls[pulled++];
                        return r;
                    },
                    m_options.maxInFlight,
                    [&](qsizetype index, HttpResult&& result) {
                        arrived[std::size_t(index)] = std::move(result);
                        try {
                            return applyReady();
                        } catch (...) {
                            failure = std::current_exception();
                            return false;
                        }
                    });
            }
            if (failure)
                std::rethrow_exception(failure);
            if (outcome == SyncOutcome::Complete && next < end) {
                // Requests that ended without an answer: the cancel flag.
                outcome = SyncOutcome::Cancelled;
            }
            if (outcome == SyncOutcome::Complete && cancelled())
                outcome = SyncOutcome::Cancelled;
        }
        if (outcome == SyncOutcome::Complete && !malformed.empty())
            throw FingerLibraryError(malformed);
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
