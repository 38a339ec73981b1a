/*
 * Turns a failure into the one Chinese sentence a window shows. The server is named by its role,
 * and a failure on this computer's side names a folder instead. describeFailure sorts an exception
 * by its dynamic type and always sends the raw text to the support log. describeCurrentFailure
 * reaches it from inside a catch block. mayHaveArrived tells callers whether a failed request must
 * be treated as possibly received.
 */
#include "common/NetworkFailure.h"

#include "common/Profile.h"
#include "common/SupportLog.h"

#include <QFileInfo>

#include <cerrno>
#include <stdexcept>

namespace shopshell {
using namespace Qt::StringLiterals;

QString serverRoleName(ServerRole role)
{
    switch (role) {
    case ServerRole::Attendance:
        return u"考勤服务器"_s;
    case ServerRole::FingerLibrary:
        return u"指纹库服务器"_s;
    case ServerRole::Download:
        return u"下载服务器"_s;
    case ServerRole::Other:
        break;
    }
    return u"服务器"_s;
}

// Any error number not listed here counts as NotWritable. EDQUOT is guarded because not every
// platform defines it.
LocalFileProblem localFileProblem(int systemError)
{
    switch (systemError) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EFBIG:
        return LocalFileProblem::NoSpace;
    case EISDIR:
    case ELOOP:
    case EINVAL: // refused as not a regular file (a FIFO, a device)
    case ENXIO:
    case ENODEV:
    case EMLINK:
    case EEXIST:
        return LocalFileProblem::InTheWay;
    default:
        return LocalFileProblem::NotWritable;
    }
}

LocalFileError::LocalFileError(LocalFileProblem problem, const QString& path,
                               const std::string& detail)
    : std::runtime_error(detail), m_problem(problem), m_path(path)
{
}

// Only the file's folder is named: for "/data/dl/x.bin" that is "/data/dl". InTheWay also names
// the file itself, since that name is what blocks the download.
QString localFileText(LocalFileProblem problem, const QString& path)
{
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    switch (problem) {
    case LocalFileProblem::NoSpace:
        return u"磁盘空间不足：文件夹“"_s + folder +
               u"”所在的磁盘放不下这个文件，请清理磁盘空间后重试，或联系管理员。"_s;
    case LocalFileProblem::InTheWay:
        return u"无法写入文件夹“"_s + folder + u"”：那里已有一个名为“"_s + file.fileName() +
               u"”的文件夹、链接或特殊文件挡住了下载，请管理员将它移走后重试。"_s;
    case LocalFileProblem::NotWritable:
        break;
    }
    return u"无法写入文件夹“"_s + folder +
           u"”：它不存在、是只读的或本账户没有写入权限，请联系管理员检查这个文件夹。"_s;
}

namespace {

// The host, when known, follows the role name in full-width parentheses. Other, and any kind
// without its own case, falls to the generic sentence.
QString httpText(ServerRole role, const HttpError& error)
{
    QString server = serverRoleName(role);
    if (!error.host().isEmpty())
        server += u"（"_s + error.host() + u"）"_s;
    switch (error.kind()) {
    case HttpFailure::NoConnection:
        return u"无法连接"_s + server + u"，请检查网络连接或联系管理员。"_s;
    case HttpFailure::Timeout:
        return server + u"没有在规定时间内回应，请检查网络连接或联系管理员。"_s;
    case HttpFailure::Dropped:
        return server + u"中断了连接，没有回应，请稍后重试或联系管理员。"_s;
    case HttpFailure::Certificate:
        return server + u"的安全证书未通过验证，请联系管理员。"_s;
    case HttpFailure::Status:
        return server + u"返回错误（状态 %1），请稍后重试或联系管理员。"_s.arg(error.status());
    case HttpFailure::Cancelled:
        return u"与"_s + server + u"的通信已取消。"_s;
    case HttpFailure::Other:
        break;
    }
    return u"与"_s + server + u"通信失败，请检查网络连接或联系管理员。"_s;
}

} // namespace

// HttpCancelled is an HttpError, so it is matched by the first cast and described through its
// Cancelled kind.
NetworkFailure describeFailure(ServerRole role, const std::exception& error)
{
    NetworkFailure failure;
    failure.detail = QString::fromUtf8(error.what());
    if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
        failure.kind = http->kind();
        failure.text = httpText(role, *http);
    } else if (const auto* local = dynamic_cast<const LocalFileError*>(&error)) {
        failure.localFile = true;
        failure.text = localFileText(local->problem(), local->path());
    } else if (dynamic_cast<const ProfileError*>(&error)) {
        failure.localFile = true;
        failure.text = u"本机数据文件无法读写，请联系管理员。"_s;
    } else {
        // A JSON answer of the wrong shape, a missing member, anything else the answer
        // could not give.
        failure.badAnswer = true;
        // Kind Status because the server did answer, so mayHaveArrived() reports true for an
        // unreadable answer.
        failure.kind = HttpFailure::Status;
        failure.text = serverRoleName(role) + u"的回答无法识别，请联系管理员。"_s;
    }
    // The library's own text goes to the support log (addresses cut before their query),
    // never to a window.
    supportlog::error(serverRoleName(role), failure.detail);
    return failure;
}

// Must run inside a catch block: the bare rethrow with no active exception ends the program. A
// non-std exception is described as "unknown error" and lands in the unreadable-answer branch.
NetworkFailure describeCurrentFailure(ServerRole role)
{
    try {
        throw;
    } catch (const std::exception& e) {
        return describeFailure(role, e);
    } catch (...) {
        return describeFailure(role, std::runtime_error("unknown error"));
    }
}

// False only when the request never reached the server or was refused at the TLS step. Timeout,
// Dropped, Status, Cancelled and Other all count as possibly received.
bool mayHaveArrived(HttpFailure kind)
{
    return kind != HttpFailure::NoConnection && kind != HttpFailure::Certificate;
}

} // namespace shopshell
