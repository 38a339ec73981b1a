#pragma once

#include <QByteArray>

namespace shopshell {

struct HttpResult;

// Writes one ended libcurl transfer to the support log: its method, the server's role, host
// and path, status and time, and for a failure the library's text (addresses cut before
// their query). `easy` is the transfer's CURL handle, still attached.
void logHttpTransfer(void* easy, const QByteArray& url, const HttpResult& result);

} // namespace shopshell
