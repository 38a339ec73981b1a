#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace shopshell {

// A request that could not be completed: no connection, a timeout, a TLS failure, a
// malformed address. Carries the transport's own text.
class HttpError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpResponse
{
    long status = 0;     // HTTP status of the last answer
    QByteArray body;     // whole body
    HttpHeaders headers; // headers of the last answer, in order
    QString finalUrl;    // address after redirects
};

struct HttpOptions
{
    std::chrono::milliseconds connectTimeout{10000};
    // A transfer that moves no byte for this long is abandoned.
    std::chrono::milliseconds stallTimeout{30000};
    // An extra CA bundle trusted besides the system's (empty: system only). TLS is always
    // verified, peer and host name.
    QString caFile;
};

// HTTP client. One object keeps one connection alive across its requests.
class IHttpClient
{
public:
    virtual ~IHttpClient() = default;

    // Every request throws HttpError on a transport failure (no connection, connect or
    // stall timeout, TLS failure, a scheme other than http/https).

    // POST with a JSON body (Content-Type: application/json; charset=utf-8). Any status
    // is returned.
    virtual HttpResponse postJson(const QString& url, const QByteArray& body) = 0;

    // GET; the body as received, any status returned. `followRedirects` false returns a
    // 3xx as it is. Header names and values must not hold CR, LF or NUL (HttpError).
    virtual HttpResponse get(const QString& url, const HttpHeaders& headers = {},
                             bool followRedirects = true) = 0;

    // HEAD following redirects: the final address and the declared length (-1 when the
    // answer declares none). Throws HttpError on a status of 400 or above.
    struct HeadResult
    {
        long status = 0;
        QString finalUrl;
        qint64 contentLength = -1;
    };
    virtual HeadResult head(const QString& url) = 0;

    // GET with "Range: bytes=<range>" (for example "0-20239" or "40480-"), following
    // redirects. Throws HttpError unless the status is 2xx, or when the range is not of the
    // form "start-" or "start-end".
    virtual QByteArray getRange(const QString& url, const QByteArray& range) = 0;
};

// The libcurl client. An extra CA file that cannot be read makes every request throw.
std::unique_ptr<IHttpClient> createHttpClient(const HttpOptions& options = {});

} // namespace shopshell
