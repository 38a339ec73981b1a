#pragma once

#include "common/Http.h"

#include <QString>

#include <exception>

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
// kind; an answer that does not parse; a refused file; anything else as a failed exchange.
NetworkFailure describeFailure(ServerRole role, const std::exception& error);
// The same for the exception being handled (inside a catch block).
NetworkFailure describeCurrentFailure(ServerRole role);

// True when a request that ended this way may have been received and acted on by the
// server (sent, then no answer in time or the connection dropped): a repeat must be
// recognisable as one.
bool mayHaveArrived(HttpFailure kind);

} // namespace shopshell
