#pragma once

#include "finger/InFlightLimit.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

namespace shopshell {

class IDialogs;
class IHttpClient;

// Hands one stored template (its FPID and its text) to a window. A plain function: the
// window is reached through its single global instance.
using TFingerTemplateProc = void (*)(int FPID, const QString& ATemplate);

// A change list or template answer that cannot be used (an element without one of its
// members, a template answer without "data").
class FingerLibraryError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// How a sync of the library runs.
struct FingerSyncOptions
{
    // Template requests in flight at most (at least 1): [FINGER] PARALLEL of set.ini. How
    // many of them the sync keeps in flight it finds by trying (InFlightLimit).
    int maxInFlight = 8;
    // Once it reads true the sync stops after the change in hand: what was applied before
    // stays in the file with its VER, nothing after it is written, nothing is enumerated.
    // The HTTP clients of the factory should be made with the same flag, so that a request
    // in flight ends at once.
    std::shared_ptr<std::atomic<bool>> cancel;
    // The monotonic clock of those tries (empty: the system's).
    InFlightLimit::Now now;
};

// [FINGER] PARALLEL of `iniFile`: a whole number from 1 to 32; anything else (missing,
// empty, out of range, not a number) gives the default of 8.
int fingerSyncInFlight(const QString& iniFile);

// Messages of the library (caption "提示").
inline const QString kMsgFingerVersionBad = QStringLiteral("本地指纹版本号错误。");
inline const QString kMsgFingerDownloadFailed = QStringLiteral("下载失败，请检查网络或重新尝试。");
inline const QString kMsgFingerFileLost = QStringLiteral("本地存储文件丢失。");

// Deletes the local library (finger.fpl) under the write lock its sync and every other
// writer take, so that a write in progress ends first and no sync brings back a part of it
// (a sync that finds the file gone stops with "本地存储文件丢失。"). True when the file is
// gone afterwards. Throws ProfileError when the lock is not given.
bool ClearFingerLibrary(const QString& file);

// The local fingerprint library: the INI file finger.fpl ([SYSTEM] VER = the highest
// backend change applied; [CONTENT<category>] <user id> = template) kept in step with the
// backend. Every operation opens, uses and closes the file itself; nothing is kept in
// memory between operations. All operations block; the requests have timeouts.
//
// Errors: HttpError (transport), JsonError (an answer that is no JSON object, "data" no
// array of objects), FingerLibraryError (a missing member), ProfileError (a refused write,
// or a value that would break the file's line structure).
class FingerLibrary
{
public:
    using HttpFactory = std::function<std::unique_ptr<IHttpClient>()>;

    // `apiBase` and `imgBase` are the backend API server and the image server (scheme,
    // host and port, e.g. "http://127.0.0.1:8080").
    FingerLibrary(QString file, QString apiBase, QString imgBase, IDialogs& dialogs,
                  HttpFactory httpFactory, FingerSyncOptions options = {});

    const QString& file() const { return m_file; }

    // Creates the file with VER = "0" when missing; the text of VER (default "0").
    QString ReadFingerVersion() const;
    // Writes `version` as VER when it is higher (both read as integers, no number counting
    // as 0); a missing file gives the message "本地存储文件丢失。".
    void RaiseFingerVersion(const QString& version) const;
    void WriteFingerTemplate(const QString& category, const QString& userId,
                             const QString& fingerTemplate) const;
    void DeleteFingerTemplate(const QString& category, const QString& userId) const;
    // The template stored on the image server under `fileName`; empty when the server
    // answered with an empty body.
    QString DownloadFingerTemplate(const QString& fileName) const;
    // Calls `callback` for every stored template of the category whose key is a 32-bit
    // decimal integer, in file order, as the file is read: one read of the file whatever its
    // size, holding one template at a time.
    void EnumFingerTemplates(const QString& category, TFingerTemplateProc callback) const;
    // Applies the backend's changes after VER, then enumerates the category. The change
    // list is read as it arrives (up to 256 MB), while the templates it names are already
    // being downloaded. The writes of one sync are gathered and written out in batches that
    // grow with the file, one rewrite per batch for the templates, withdrawals and VER
    // together, beside the downloads, so a sync of N templates costs time linear in N. A
    // batch's templates wait in a scratch file without a name beside the library, and the
    // rewrite streams the old file into the new one, so the sync's memory does not grow with
    // the library or the batch (beyond a few dozen bytes per changed user); a sync
    // that stops part-way (a message, an error) leaves every template processed so far and
    // the VER reached with them.
    //
    // Templates are downloaded with up to `maxInFlight` requests at once, but applied
    // strictly in the change list's order: a change is written, and VER raised to it, only
    // after every earlier change; a failing change stops the sync with the changes before
    // it in the file and nothing after it. A change list that breaks off (its transport, its
    // JSON, an element without one of its members) raises its error after the changes before
    // the break are applied.
    void SyncFingerLibrary(const QString& category, const QString& token,
                           TFingerTemplateProc callback) const;

    // How the change-applying part of a sync ended.
    enum class SyncOutcome
    {
        Complete,  // the category is to be enumerated now
        Stopped,   // ended with one of the library's messages, or an empty change list
        Cancelled, // the cancel flag was raised
    };
    // SyncFingerLibrary without the enumeration, for a window that syncs on a worker thread
    // and fills its reader's cache on its own thread (EnumFingerTemplates when Complete).
    SyncOutcome SyncFingerChanges(const QString& token) const;

    // Body of the change-list request: values escaped for the single-quoted form the
    // backend reads (a backslash before every single quote and backslash).
    static QByteArray changeListBody(const QString& version, const QString& token);
    // Address of a template on the image server, the name escaped as a query value.
    static QString templateUrl(const QString& imgBase, const QString& fileName);

private:
    QString downloadWith(IHttpClient& http, const QString& fileName) const;
    bool cancelled() const { return m_options.cancel && m_options.cancel->load(); }

    QString m_file;
    QString m_apiBase;
    QString m_imgBase;
    IDialogs& m_dialogs;
    HttpFactory m_httpFactory;
    FingerSyncOptions m_options;
};

} // namespace shopshell
