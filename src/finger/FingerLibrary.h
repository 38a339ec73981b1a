#pragma once

#include <QString>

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

// Messages of the library (caption "提示").
inline const QString kMsgFingerVersionBad = QStringLiteral("本地指纹版本号错误。");
inline const QString kMsgFingerDownloadFailed = QStringLiteral("下载失败，请检查网络或重新尝试。");
inline const QString kMsgFingerFileLost = QStringLiteral("本地存储文件丢失。");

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
                  HttpFactory httpFactory);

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
    // decimal integer, in file order. One read of the file whatever its size.
    void EnumFingerTemplates(const QString& category, TFingerTemplateProc callback) const;
    // Applies the backend's changes after VER, then enumerates the category. The writes of
    // one sync are gathered and written section by section, so a sync of N templates costs
    // time linear in N; a sync that stops part-way (a message, an error) leaves every
    // template processed so far and the VER reached with them.
    void SyncFingerLibrary(const QString& category, const QString& token,
                           TFingerTemplateProc callback) const;

    // Body of the change-list request: values escaped for the single-quoted form the
    // backend reads (a backslash before every single quote and backslash).
    static QByteArray changeListBody(const QString& version, const QString& token);
    // Address of a template on the image server, the name escaped as a query value.
    static QString templateUrl(const QString& imgBase, const QString& fileName);

private:
    QString downloadWith(IHttpClient& http, const QString& fileName) const;

    QString m_file;
    QString m_apiBase;
    QString m_imgBase;
    IDialogs& m_dialogs;
    HttpFactory m_httpFactory;
};

} // namespace shopshell
