#include "Http.h"
#include "HttpLog.h"
#include "SafeFile.h"

#include <curl/curl.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <mutex>
#include <vector>

namespace shopshell {
namespace {

// libcurl's global state is set up once per process, before the first handle exists.
void ensureCurlInitialised()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpError("HTTP: libcurl could not be initialised");
    });
}

// The CA bundle libcurl was built to trust (the system's), falling back to Debian's.
QString systemCaBundle()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->age >= CURLVERSION_SEVENTH && info->cainfo && *info->cainfo)
        return QString::fromLocal8Bit(info->cainfo);
    return QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
}

// A header line must not smuggle a second header or a body into the request.
bool isSafeHeaderPart(const QByteArray& part)
{
    return std::none_of(part.begin(), part.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "start-" or "start-end", decimal byte positions, end not before start.
bool isValidRange(const QByteArray& range)
{
    const qsizetype dash = range.indexOf('-');
    if (dash <= 0)
        return false;
    const QByteArray start = range.left(dash);
    const QByteArray end = range.mid(dash + 1);
    const auto allDigits = [](const QByteArray& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!allDigits(start) || !allDigits(end) || start.size() > 18 || end.size() > 18)
        return false;
    return end.isEmpty() || end.toLongLong() >= start.toLongLong();
}

class CurlClient;

// One request on its way through the multi handle: what libcurl writes into, and what the
// callbacks need to enforce the limits.
struct Transfer
{
    CurlClient* client = nullptr;
    CURL* easy = nullptr;
    qsizetype index = 0;
    QByteArray url;
    QByteArray body;
    HttpHeaders headers;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    qint64 cap = 0;
    bool noBody = false;
    bool followRedirects = true;
    long answerStatus = 0; // status line of the answer whose headers are arriving
    qint64 lastBytes = -1;
    QElapsedTimer sinceLastByte;
    std::function<bool(long, const HttpHeaders&, QByteArrayView)> sink;
    qint64 received = 0;
    bool refused = false; // the sink ended the request
    bool stalled = false;
    bool overCap = false;
    bool cancelled = false;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer(); // detaches from the multi handle if still attached
};

class CurlClient final : public IHttpClient
{
public:
    explicit CurlClient(const HttpOptions& options) : m_options(options)
    {
        ensureCurlInitialised();
        m_multi = curl_multi_init();
        if (!m_multi)
            throw HttpError("HTTP: no libcurl multi handle");
        // Connections stay open between requests (and between parallel rounds).
        curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, long(kMaxKeptConnections));
        if (!m_options.caFile.isEmpty())
            loadCaBundle();
    }

    ~CurlClient() override
    {
        for (CURL* easy : m_idle)
            curl_easy_cleanup(easy);
        curl_multi_cleanup(m_multi);
    }

    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    HttpResponse postJson(const QString& url, const QByteArray& body) override
    {
        HttpRequest request;
        request.method = HttpRequest::Method::PostJson;
        request.url = url;
        request.body = body;
        request.followRedirects = false;
        return send(request);
    }

    HttpResponse get(const QString& url, const HttpHeaders& headers, bool followRedirects) override
    {
        HttpRequest request;
        request.url = url;
        request.headers = headers;
        request.followRedirects = followRedirects;
        return send(request);
    }

    HeadResult head(const QString& url) override
    {
        HttpRequest request;
        request.method = HttpRequest::Method::Head;
        request.url = url;
        const HttpResponse response = send(request);
        throwOnErrorStatus(url, response.status);
        HeadResult result;
        result.status = response.status;
        result.finalUrl = response.finalUrl;
        result.contentLength = declaredLength(response.headers);
        return result;
    }

    QByteArray getRange(const QString& url, const QByteArray& range) override
    {
        if (!isValidRange(range))
            throw HttpError("HTTP: invalid byte range \"" + range.toStdString() + "\"");
        const qsizetype dash = range.indexOf('-');
        const qint64 start = range.left(dash).toLongLong();
        const qint64 end = dash + 1 < range.size() ? range.mid(dash + 1).toLongLong() : -1;
        HttpRequest request;
        request.url = url;
        request.headers = {{"Range", "bytes=" + range}};
        // A bounded range never brings more than it spans; one from the start may be
        // answered 200 with the whole file (a server that ignores ranges), which the
        // client's own cap bounds.
        if (end >= 0 && start > 0)
            request.maxBodyBytes = std::min(end - start + 1, effectiveCap(-1));
        HttpResponse response = send(request);
        if (response.status < 200 || response.status > 299)
            throw HttpError("HTTP status " + std::to_string(response.status) + " for " +
                                url.toStdString(),
                            HttpFailure::Status, hostOf(url), response.status);
        // An empty 206 is left to the caller (the transfer asks again after a pause).
        if (response.status == 206 && !response.body.isEmpty()) {
            const ContentRange answered = parseContentRange(response.headers);
            if (!answered.valid || answered.first != start || (end >= 0 && answered.last > end) ||
                answered.last - answered.first + 1 != response.body.size())
                throw HttpError("HTTP: the answer for bytes " + range.toStdString() + " from " +
                                url.toStdString() + " does not match the range asked");
        }
        return std::move(response.body);
    }

    HttpResponse send(const HttpRequest& request) override
    {
        throwIfCancelled();
        auto transfer = std::make_unique<Transfer>();
        setUp(*transfer, request); // throws HttpError on a bad request
        add(*transfer);
        for (;;) {
            if (isCancelled())
                throw HttpCancelled(); // the transfer detaches as it goes
            for (const auto& [done, code] : step()) {
                Q_UNUSED(done);
                HttpResult result = finish(*transfer, code);
                if (result.cancelled)
                    throw HttpCancelled();
                if (!result.ok)
                    throw HttpError(result.error.toStdString(), result.failure, result.host,
                                    result.response.status);
                return std::move(result.response);
            }
        }
    }

    void runParallel(const std::function<std::optional<HttpRequest>()>& next, int maxInFlight,
                     const std::function<bool(qsizetype, HttpResult&&)>& onResult,
                     bool askAgain) override
    {
        maxInFlight = std::clamp(maxInFlight, 1, kMaxKeptConnections);
        // Whatever way this ends, the transfers still here detach as they go (and lose
        // their connections).
        std::vector<std::unique_ptr<Transfer>> inFlight;
        qsizetype pulled = 0;
        bool morePending = true;
        for (;;) {
            if (isCancelled()) {
                std::vector<std::unique_ptr<Transfer>> ending;
                ending.swap(inFlight);
                for (auto& transfer : ending)
                    detach(*transfer);
                for (auto& transfer : ending) {
                    HttpResult result;
                    result.cancelled = true;
                    result.error = QStringLiteral("HTTP: request cancelled");
                    onResult(transfer->index, std::move(result));
                }
                return;
            }
            while (morePending && int(inFlight.size()) < maxInFlight) {
                std::optional<HttpRequest> request = next();
                if (!request) {
                    // Asked again later only while answers can still bring more.
                    morePending = askAgain && !inFlight.empty();
                    break;
                }
                auto transfer = std::make_unique<Transfer>();
                transfer->index = pulled++;
                try {
                    setUp(*transfer, *request);
                } catch (const HttpError& e) {
                    HttpResult result;
                    result.error = QString::fromStdString(e.what());
                    result.failure = e.kind();
                    result.host = e.host();
                    if (!onResult(transfer->index, std::move(result)))
                        return;
                    continue;
                }
                add(*transfer);
                inFlight.push_back(std::move(transfer));
                // Sent at once, so that the server works on it while `next` does whatever
                // it does before it answers again.
                perform();
            }
            if (inFlight.empty())
                return;
            for (const auto& [doneEasy, code] : step()) {
                const auto easy = doneEasy; // a structured binding cannot be captured everywhere
                const auto it = std::find_if(inFlight.begin(), inFlight.end(),
                                             [&](const auto& t) { return t->easy == easy; });
                if (it == inFlight.end())
                    continue;
                std::unique_ptr<Transfer> transfer = std::move(*it);
                inFlight.erase(it);
                HttpResult result = finish(*transfer, code);
                if (!onResult(transfer->index, std::move(result)))
                    return; // the rest are abandoned as `inFlight` goes
            }
        }
    }

    CURL* acquireHandle()
    {
        if (!m_idle.empty()) {
            CURL* easy = m_idle.back();
            m_idle.pop_back();
            return easy;
        }
        CURL* easy = curl_easy_init();
        if (!easy)
            throw HttpError("HTTP: no libcurl handle");
        return easy;
    }

    void releaseHandle(CURL* easy)
    {
        curl_easy_reset(easy);
        if (m_idle.size() < size_t(kMaxKeptConnections))
            m_idle.push_back(easy);
        else
            curl_easy_cleanup(easy);
    }

    const HttpOptions& options() const { return m_options; }
    bool isCancelled() const { return m_options.cancel && m_options.cancel->load(); }

private:
    static constexpr int kMaxKeptConnections = 16;
    // How long one wait for network activity lasts at most: the cancel flag is read at
    // least this often.
    static constexpr int kPollMs = 20;

    qint64 effectiveCap(qint64 requested) const
    {
        return requested >= 0 ? requested : std::max<qint64>(0, m_options.maxBodyBytes);
    }

    void throwIfCancelled() const
    {
        if (isCancelled())
            throw HttpCancelled();
    }

    void loadCaBundle()
    {
        // CURLOPT_CAINFO_BLOB replaces the default bundle, so the blob carries both: the
        // system's certificates and the extra ones.
        QByteArray extraBytes;
#ifndef _WIN32
        if (m_options.caFileFromRootOnly) {
            QString problem;
            const std::optional<QByteArray> trusted =
                safefile::readRootTrusted(m_options.caFile, &problem);
            if (!trusted) {
                m_caError =
                    QString(QStringLiteral("CA 证书文件不被信任：") + problem).toStdString();
                return;
            }
            extraBytes = *trusted;
        } else
#endif
        {
            QFile extra(m_options.caFile);
            if (!extra.open(QIODevice::ReadOnly)) {
                m_caError = "HTTP: CA file " + m_options.caFile.toStdString() + " cannot be read";
                return;
            }
            extraBytes = extra.readAll();
        }
        QFile system(systemCaBundle());
        if (system.open(QIODevice::ReadOnly))
            m_caBundle = system.readAll();
        if (!m_caBundle.isEmpty() && !m_caBundle.endsWith('\n'))
            m_caBundle.append('\n');
        m_caBundle.append(extraBytes);
    }

    // Sets every option of one request on a fresh (or reset) handle. Connections live in
    // the multi handle's cache, so consecutive requests reuse them.
    void setUp(Transfer& t, const HttpRequest& request)
    {
        if (!m_caError.empty())
            throw HttpError(m_caError, HttpFailure::Certificate, hostOf(request.url));
        curl_slist* list = nullptr;
        HttpHeaders headers = request.headers;
        if (request.method == HttpRequest::Method::PostJson) {
            // No "Expect: 100-continue" round trip for larger bodies.
            headers.append(qMakePair(QByteArray("Content-Type"),
                                     QByteArray("application/json; charset=utf-8")));
            headers.append(qMakePair(QByteArray("Expect"), QByteArray()));
        }
        for (const auto& [name, value] : headers) {
            if (name.isEmpty() || !isSafeHeaderPart(name) || !isSafeHeaderPart(value) ||
                name.contains(':')) {
                curl_slist_free_all(list);
                throw HttpError("HTTP: invalid request header \"" + name.toStdString() + "\"");
            }
            // "Name;" sends a header with an empty value; "Name:" removes curl's own.
            const QByteArray line = value.isEmpty() && name != "Expect"
                                        ? QByteArray(name + ';')
                                        : QByteArray(name + ": " + value);
            curl_slist* more = curl_slist_append(list, line.constData());
            if (!more) {
                curl_slist_free_all(list);
                throw HttpError("HTTP: out of memory");
            }
            list = more;
        }
        t.headerList = list;
        t.client = this;
        t.url = request.url.toUtf8();
        t.cap = effectiveCap(request.maxBodyBytes);
        t.sink = request.bodySink;
        t.noBody = request.method == HttpRequest::Method::Head;
        t.followRedirects = request.followRedirects;
        t.easy = acquireHandle();
        CURL* c = t.easy;

        curl_easy_setopt(c, CURLOPT_URL, t.url.constData());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Only what the settings say: no proxy from the environment.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errorBuffer);
        curl_easy_setopt(c, CURLOPT_PRIVATE, &t);

        // The whole request, however it trickles, ends at the total deadline (the
        // request's own when it has one); connecting never takes longer than that.
        const long long total = request.deadline.count() > 0 ? request.deadline.count()
                                                             : m_options.totalTimeout.count();
        long long connectMs = std::max<long long>(1, m_options.connectTimeout.count());
        if (total > 0)
            connectMs = std::min(connectMs, total);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(connectMs));
        if (total > 0)
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(total));
        // A request that moves no byte for the stall time ends. The progress callback
        // measures the stall to the millisecond (it runs at least once a second); libcurl's
        // own low-speed check, which averages over several seconds, stays as a backstop.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        const auto stallSeconds =
            std::max<long long>(1, (m_options.stallTimeout.count() + 999) / 1000);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(stallSeconds));

        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_caBundle.isEmpty()) {
            curl_blob blob{};
            blob.data = m_caBundle.data();
            blob.len = size_t(m_caBundle.size());
            blob.flags = CURL_BLOB_NOCOPY; // m_caBundle lives as long as the handles
            curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        }

        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        // libcurl refuses a declared length above the cap before the body comes.
        if (!t.noBody && t.cap > 0)
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t.cap));

        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headerList);

        switch (request.method) {
        case HttpRequest::Method::Get:
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
            break;
        case HttpRequest::Method::Head:
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
            break;
        case HttpRequest::Method::PostJson:
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.body.constData());
            break;
        }
    }

    void add(Transfer& t)
    {
        t.sinceLastByte.start();
        if (curl_multi_add_handle(m_multi, t.easy) != CURLM_OK) {
            releaseHandle(t.easy);
            t.easy = nullptr;
            throw HttpError("HTTP: the request could not be started");
        }
    }

public:
    // Detaches a transfer, finished or not (an unfinished one loses its connection).
    void detach(Transfer& t)
    {
        if (!t.easy)
            return;
        curl_multi_remove_handle(m_multi, t.easy);
        releaseHandle(t.easy);
        t.easy = nullptr;
    }

private:
    // Moves every transfer on as far as it goes without waiting.
    void perform()
    {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(m_multi, &running);
        if (mc != CURLM_OK)
            throw HttpError(std::string("HTTP: ") + curl_multi_strerror(mc));
    }

    // Moves every transfer as far as it goes, waits at most kPollMs for activity, and
    // returns the transfers that ended meanwhile.
    std::vector<std::pair<CURL*, CURLcode>> step()
    {
        perform();
        std::vector<std::pair<CURL*, CURLcode>> done;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE)
                done.emplace_back(message->easy_handle, message->data.result);
        }
        if (done.empty()) {
            const CURLMcode mc = curl_multi_poll(m_multi, nullptr, 0, kPollMs, nullptr);
            if (mc != CURLM_OK)
                throw HttpError(std::string("HTTP: ") + curl_multi_strerror(mc));
        }
        return done;
    }

    // The result of a transfer libcurl has ended; the handle goes back to the pool.
    HttpResult finish(Transfer& t, CURLcode code)
    {
        HttpResult result;
        if (code == CURLE_OK) {
            result.ok = true;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &result.response.status);
            const char* effective = nullptr;
            if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
                effective)
                result.response.finalUrl = QString::fromUtf8(effective);
            else
                result.response.finalUrl = QString::fromUtf8(t.url);
            result.response.body = std::move(t.body);
            result.response.headers = std::move(t.headers);
        } else if (t.cancelled) {
            result.cancelled = true;
            result.failure = HttpFailure::Cancelled;
            result.error = QStringLiteral("HTTP: request cancelled");
        } else {
            // The status of an answer cut off (above its cap, say) still tells what it was.
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &result.response.status);
            result.failure = failureOf(t, code);
            if (result.failure == HttpFailure::Other && result.response.status >= 400)
                result.failure = HttpFailure::Status;
            result.host = hostOf(QString::fromUtf8(t.url));
            // libcurl's text for the kind of failure, then its details.
            std::string text;
            if (t.refused) {
                text = "the receiver refused the answer";
            } else if (t.overCap || code == CURLE_FILESIZE_EXCEEDED) {
                text = "the answer is larger than " + std::to_string(t.cap) + " bytes";
            } else if (t.stalled) {
                text = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
                text += " (no data for " + std::to_string(m_options.stallTimeout.count()) + " ms)";
            } else {
                text = curl_easy_strerror(code);
                if (t.errorBuffer[0])
                    text += std::string(" (") + t.errorBuffer + ")";
            }
            result.error = QString::fromStdString("HTTP request to " + t.url.toStdString() +
                                                  " failed: " + text);
        }
        logHttpTransfer(t.easy, t.url, result);
        detach(t);
        return result;
    }

    static void throwOnErrorStatus(const QString& url, long status)
    {
        if (status >= 400)
            throw HttpError("HTTP status " + std::to_string(status) + " for " + url.toStdString(),
                            HttpFailure::Status, hostOf(url), status);
    }

    // The kind of a failed transfer. Whether the server was reached decides between a
    // request that never left (NoConnection) and one that may have been acted on.
    static HttpFailure failureOf(const Transfer& t, CURLcode code)
    {
        if (t.overCap || code == CURLE_FILESIZE_EXCEEDED)
            return HttpFailure::Other;
        // Bytes of the request that went out: none means it never reached the server (a
        // kept-alive connection has no connect time of its own, so that cannot tell).
        long connected = 0;
        curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &connected);
        switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpFailure::NoConnection;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpFailure::Certificate;
        case CURLE_OPERATION_TIMEDOUT:
            return connected > 0 ? HttpFailure::Timeout : HttpFailure::NoConnection;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return connected > 0 ? HttpFailure::Dropped : HttpFailure::NoConnection;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpFailure::Other;
        default:
            return t.stalled ? HttpFailure::Timeout : HttpFailure::Other;
        }
    }

    static int onProgress(void* data, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow)
    {
        auto* t = static_cast<Transfer*>(data);
        if (t->client->isCancelled()) {
            t->cancelled = true;
            return 1; // aborts the transfer
        }
        const qint64 bytes = qint64(dlNow) + qint64(ulNow);
        if (bytes != t->lastBytes) {
            t->lastBytes = bytes;
            t->sinceLastByte.start();
            return 0;
        }
        const qint64 stallMs = std::max<qint64>(1, t->client->options().stallTimeout.count());
        if (t->sinceLastByte.elapsed() >= stallMs) {
            t->stalled = true;
            return 1;
        }
        return 0;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        const size_t bytes = size * count;
        if (t->received + qint64(bytes) > t->cap) {
            t->overCap = true;
            return 0; // ends the transfer with a write error
        }
        t->received += qint64(bytes);
        if (t->sink) {
            bool taken = false;
            try {
                taken =
                    t->sink(t->answerStatus, t->headers, QByteArrayView(data, qsizetype(bytes)));
            } catch (...) {
            }
            if (!taken) {
                t->refused = true;
                return 0;
            }
            return bytes;
        }
        try {
            t->body.append(data, qsizetype(bytes));
        } catch (...) {
            return 0;
        }
        return bytes;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        const size_t bytes = size * count;
        try {
            const QByteArray line(data, qsizetype(bytes));
            // A new status line starts the headers of the next answer (redirects, 100).
            if (line.startsWith("HTTP/")) {
                t->headers.clear();
                const QList<QByteArray> words = line.simplified().split(' ');
                t->answerStatus = words.size() > 1 ? words[1].toLong() : 0;
                return bytes;
            }
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                return bytes;
            QByteArray name = line.left(colon).trimmed();
            QByteArray value = line.mid(colon + 1).trimmed();
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0 && !t->noBody) {
                const bool followed =
                    t->followRedirects && t->answerStatus >= 300 && t->answerStatus < 400;
                bool valid = false;
                const qint64 length = value.toLongLong(&valid);
                if (!followed && valid) {
                    if (length > t->cap) {
                        t->overCap = true; // refused before any of the body arrives
                        return 0;
                    }
                    if (!t->sink)
                        t->body.reserve(qsizetype(length));
                }
            }
            t->headers.append({std::move(name), std::move(value)});
        } catch (...) {
            return 0;
        }
        return bytes;
    }

    HttpOptions m_options;
    CURLM* m_multi = nullptr;
    std::vector<CURL*> m_idle;
    QByteArray m_caBundle;
    std::string m_caError;
};

Transfer::~Transfer()
{
    if (easy)
        client->detach(*this);
    curl_slist_free_all(headerList);
}

} // namespace

HttpResponse IHttpClient::send(const HttpRequest& request)
{
    if (request.bodySink) {
        HttpRequest whole = request;
        whole.bodySink = nullptr;
        HttpResponse response = send(whole);
        bool taken = false;
        try {
            taken =
                request.bodySink(response.status, response.headers, QByteArrayView(response.body));
        } catch (...) {
        }
        if (!taken)
            throw HttpError("HTTP request to " + request.url.toStdString() +
                            " failed: the receiver refused the answer");
        response.body.clear();
        return response;
    }
    switch (request.method) {
    case HttpRequest::Method::PostJson:
        return postJson(request.url, request.body);
    case HttpRequest::Method::Head: {
        const HeadResult head = this->head(request.url);
        HttpResponse response;
        response.status = head.status;
        response.finalUrl = head.finalUrl;
        if (head.contentLength >= 0)
            response.headers.append(
                qMakePair(QByteArray("Content-Length"), QByteArray::number(head.contentLength)));
        return response;
    }
    case HttpRequest::Method::Get:
        break;
    }
    return get(request.url, request.headers, request.followRedirects);
}

void IHttpClient::runParallel(const std::function<std::optional<HttpRequest>()>& next,
                              int maxInFlight,
                              const std::function<bool(qsizetype, HttpResult&&)>& onResult,
                              bool askAgain)
{
    Q_UNUSED(maxInFlight);
    Q_UNUSED(askAgain); // nothing is in flight when `next` is asked
    for (qsizetype index = 0;; ++index) {
        const std::optional<HttpRequest> request = next();
        if (!request)
            return;
        HttpResult result;
        try {
            result.response = send(*request);
            result.ok = true;
        } catch (const HttpCancelled& e) {
            result.cancelled = true;
            result.failure = HttpFailure::Cancelled;
            result.error = QString::fromStdString(e.what());
        } catch (const HttpError& e) {
            result.error = QString::fromStdString(e.what());
            result.failure = e.kind();
            result.host = e.host();
        }
        const bool cancelled = result.cancelled;
        if (!onResult(index, std::move(result)) || cancelled)
            return;
    }
}

QString hostOf(const QString& url)
{
    const qsizetype scheme = url.indexOf(QStringLiteral("://"));
    if (scheme < 0)
        return {};
    QString rest = url.mid(scheme + 3);
    const qsizetype end = rest.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (end >= 0)
        rest.truncate(end);
    const qsizetype at = rest.lastIndexOf(u'@');
    if (at >= 0)
        rest = rest.mid(at + 1);
    if (rest.startsWith(u'[')) // [v6]:port
        return rest.section(u']', 0, 0) + u']';
    return rest.section(u':', 0, 0);
}

qint64 declaredLength(const HttpHeaders& headers)
{
    for (const auto& [name, value] : headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            bool valid = false;
            const qint64 length = value.toLongLong(&valid);
            return valid && length >= 0 ? length : -1;
        }
    }
    return -1;
}

ContentRange parseContentRange(const HttpHeaders& headers)
{
    ContentRange range;
    for (const auto& [name, value] : headers) {
        if (name.compare("Content-Range", Qt::CaseInsensitive) != 0)
            continue;
        // "bytes first-last/total" (total may be "*").
        if (!value.startsWith("bytes "))
            return range;
        const QByteArray rangeText = value.mid(6).trimmed();
        const qsizetype dash = rangeText.indexOf('-');
        const qsizetype slash = rangeText.indexOf('/');
        if (dash <= 0 || slash <= dash + 1)
            return range;
        bool ok1 = false, ok2 = false;
        range.first = rangeText.left(dash).toLongLong(&ok1);
        range.last = rangeText.mid(dash + 1, slash - dash - 1).toLongLong(&ok2);
        const QByteArray total = rangeText.mid(slash + 1);
        bool ok3 = true;
        range.total = total == "*" ? -1 : total.toLongLong(&ok3);
        range.valid = ok1 && ok2 && ok3 && range.first >= 0 && range.last >= range.first &&
                      (range.total < 0 || range.last < range.total);
        return range;
    }
    return range;
}

std::unique_ptr<IHttpClient> createHttpClient(const HttpOptions& options)
{
    return std::make_unique<CurlClient>(options);
}

} // namespace shopshell
