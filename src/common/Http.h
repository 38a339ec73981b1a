#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace shopshell {

// What kind of failure ended a request; what the windows tell staff, and whether a punch
// may have reached the server, follow from it.
enum class HttpFailure
{
    Other,        // a malformed request or address, an answer above its cap, ...
    NoConnection, // the server was never reached: name not found, refused, connect timeout
    Certificate,  // the server's certificate was refused (or the CA file is unusable)
    Timeout,      // connected and sent, but no (complete) answer within the deadline
    Dropped,      // connected and sent, but the connection ended without an answer
    Status,       // the server answered with an error status
    Cancelled,    // the client's cancel flag ended it
};

// A request that could not be completed: no connection, a timeout, a TLS failure, a
// malformed address. Carries the transport's own text (for a support log, never for a
// window), the kind of failure, the host asked and, for Status, the status.
class HttpError : public std::runtime_error
{
public:
    explicit HttpError(const std::string& text, HttpFailure kind = HttpFailure::Other,
                       QString host = {}, long status = 0)
        : std::runtime_error(text), m_kind(kind), m_host(std::move(host)), m_status(status)
    {
    }
    HttpFailure kind() const { return m_kind; }
    const QString& host() const { return m_host; }
    long status() const { return m_status; }

private:
    HttpFailure m_kind;
    QString m_host;
    long m_status;
};

// A request ended because the client's cancel flag was raised.
class HttpCancelled : public HttpError
{
public:
    HttpCancelled() : HttpError("HTTP: request cancelled", HttpFailure::Cancelled) {}
};

// The host name of an address ("" when it has none).
QString hostOf(const QString& url);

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
    // The longest a whole request may take, redirects included (0: no limit). Keeps a
    // server that drips one byte per second, which never trips the stall timeout, from
    // holding a request for ever.
    std::chrono::milliseconds totalTimeout{60000};
    // The largest body accepted (a declared Content-Length above it, or a body growing
    // past it, ends the request with HttpError at once). Each request may set its own cap.
    qint64 maxBodyBytes = 4 * 1024 * 1024;
    // An extra CA bundle trusted besides the system's (empty: system only). TLS is always
    // verified, peer and host name.
    QString caFile;
    // When set, caFile is trusted only when it and every folder above it are root's and
    // writable by root only (safefile::rootTrustProblem()); otherwise every request fails as
    // with an unreadable CA file, with a text naming the file and its owner. The installed
    // program sets it: the admin file that names the CA file is root's, so must be the file.
    bool caFileFromRootOnly = false;
    // Once this reads true, every request in progress on the client, and every later one,
    // ends within about 50 ms with HttpCancelled (runParallel: see there). May be null.
    std::shared_ptr<std::atomic<bool>> cancel;
};

// One request of runParallel() or send().
struct HttpRequest
{
    enum class Method
    {
        Get,
        PostJson, // body sent as application/json; charset=utf-8
        Head,
    };
    Method method = Method::Get;
    QString url;
    HttpHeaders headers;
    QByteArray body;
    qint64 maxBodyBytes = -1; // -1: the client's cap (HttpOptions::maxBodyBytes)
    bool followRedirects = true;
    // When set, the body goes here piece by piece as it arrives, with the status and headers
    // of the answer it belongs to, instead of into HttpResponse::body (which stays empty), so
    // that an answer of any length within the cap is never held whole (a large answer goes
    // straight where it belongs); the cap counts every byte. Returning false (or throwing)
    // ends the request at once as failed. Called on the thread that runs the request.
    std::function<bool(long status, const HttpHeaders& headers, QByteArrayView piece)> bodySink;
    // The longest this request may take (0: the client's total timeout).
    std::chrono::milliseconds deadline{0};
};

// The outcome of one request of runParallel(): `response` when `ok`, else `error`.
struct HttpResult
{
    bool ok = false;
    HttpResponse response;
    QString error;                            // the transport's text, as HttpError carries it
    bool cancelled = false;                   // ended by the cancel flag (then `ok` is false)
    HttpFailure failure = HttpFailure::Other; // when not `ok`
    QString host;                             // the host asked
};

// HTTP client. One object keeps its connections alive across its requests. An object is
// used by one thread at a time.
class IHttpClient
{
public:
    virtual ~IHttpClient() = default;

    // Every request throws HttpError on a transport failure (no connection, connect, stall
    // or total timeout, a body above its cap, TLS failure, a scheme other than http/https)
    // and HttpCancelled when the cancel flag ends it.

    // POST with a JSON body (Content-Type: application/json; charset=utf-8). Any status
    // is returned. Redirects are not followed (the body carries the token): a 3xx comes
    // back as it is.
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
    // A bounded range not starting at 0 may not bring more bytes than it spans (one from 0
    // may be answered 200 with the whole file, within the client's cap); a non-empty 206
    // must name the range asked in its Content-Range and bring exactly that many bytes.
    virtual QByteArray getRange(const QString& url, const QByteArray& range) = 0;

    // One request as described, with its own body cap and redirect rule; any status is
    // returned. The default maps onto get/postJson/head without the per-request cap, for
    // test doubles; the libcurl client honours every field.
    virtual HttpResponse send(const HttpRequest& request);

    // Pulls requests from `next` (std::nullopt: no more) and keeps at most `maxInFlight`
    // of them in flight, each on its own kept-alive connection. Calls `onResult(index,
    // result)` on the calling thread as each one finishes, in completion order (`index`:
    // the order in which `next` produced it). A transport failure of one request is its
    // result (ok false), not an exception. `onResult` returning false stops: the requests
    // still in flight are abandoned unreported (their connections dropped) and nothing more
    // is pulled. When the cancel flag is raised, every request still in flight is reported
    // with `cancelled` true and nothing more is pulled. Returns when everything pulled has
    // been reported or abandoned. Exceptions of `next` or `onResult` travel to the caller
    // after the requests in flight are abandoned. The default runs one at a time via send().
    //
    // With `askAgain`, `next` returning std::nullopt means "nothing for now": it is asked
    // again as requests finish (and at least every few tens of milliseconds), and the run
    // ends when it gives nothing while nothing is in flight. So requests can come from what
    // earlier answers brought (a list read as it arrives).
    virtual void
    runParallel(const std::function<std::optional<HttpRequest>()>& next, int maxInFlight,
                const std::function<bool(qsizetype index, HttpResult&& result)>& onResult,
                bool askAgain = false);
};

// The declared Content-Length among `headers`, -1 when there is none (or it is malformed).
qint64 declaredLength(const HttpHeaders& headers);

// A "Content-Range: bytes first-last/total" header; `total` -1 for "*".
struct ContentRange
{
    bool valid = false;
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
};
ContentRange parseContentRange(const HttpHeaders& headers);

// The libcurl client. An extra CA file that cannot be read makes every request throw.
std::unique_ptr<IHttpClient> createHttpClient(const HttpOptions& options = {});

} // namespace shopshell
