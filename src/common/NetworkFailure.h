#pragma once

#include "common/Http.h"

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace shopshell {

// The servers the program talks to, by the role staff know them by.
enum class ServerRole
{
    Attendance,    // the backend's punch clock ("考勤服务器")
    FingerLibrary, // the backend's fingerprint library and the image server ("指纹库服务器")
    Download,      // the download server of modules and updates ("下载服务器")
    Other,         // a request whose server the caller does not know ("服务器")
};

// "考勤服务器", "指纹库服务器", "下载服务器".
QString serverRoleName(ServerRole role);

// Why a file of the program's own could not be made or written on this computer.
enum class LocalFileProblem
{
    NoSpace,     // the disk (or the account's quota) is full
    NotWritable, // the folder is missing, read-only or not the account's to write
    InTheWay,    // a folder, a link or another non-regular file holds the file's name
};

// The problem a system error number stands for, for a file that was being made or written.
LocalFileProblem localFileProblem(int systemError);

// A failure on this computer's side of a transfer: the server is not at fault, and the
// text says which folder and what to do. `detail` (the system's own words) is for the log.
class LocalFileError : public std::runtime_error
{
public:
    LocalFileError(LocalFileProblem problem, const QString& path, const std::string& detail);
    LocalFileProblem problem() const { return m_problem; }
    // The file that could not be made or written.
    QString path() const { return m_path; }

private:
    LocalFileProblem m_problem;
    QString m_path;
};

// One Chinese sentence for the window: the folder of `path`, what went wrong and what to do.
QString localFileText(LocalFileProblem problem, const QString& path);

// A failed request as the windows show it: one Chinese sentence naming the server by its
// role (and its host name), what went wrong and what to do. The transport's own English
// stays in `detail`, for a support log; it never reaches a window.
struct NetworkFailure
{
    HttpFailure kind = HttpFailure::Other;
    bool badAnswer = false; // the server answered, but not in a form the program reads
    bool localFile = false; // a file of the program could not be read or written
    QString text;           // for the window
    QString detail;         // the original text
};

// The failure that `error` describes, for a request to a server of `role`. HttpError by its
// kind; a file on this computer that could not be made or written (LocalFileError: the
// folder and what to do, no server named); an answer that does not parse; a refused file;
// anything else as a failed exchange.
NetworkFailure describeFailure(ServerRole role, const std::exception& error);
// The same for the exception being handled (inside a catch block).
NetworkFailure describeCurrentFailure(ServerRole role);

// True when a request that ended this way may have been received and acted on by the
// server (sent, then no answer in time or the connection dropped): a repeat must be
// recognisable as one.
bool mayHaveArrived(HttpFailure kind);

} // namespace shopshell
