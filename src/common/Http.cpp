#include "Http.h"

#include <curl/curl.h>

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <mutex>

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

class CurlClient final : public IHttpClient
{
public:
    explicit CurlClient(const HttpOptions& options) : m_options(options)
    {
        ensureCurlInitialised();
        m_curl = curl_easy_init();
        if (!m_curl)
            throw HttpError("HTTP: no libcurl handle");
        if (!m_options.caFile.isEmpty())
            loadCaBundle();
    }

    ~CurlClient() override
    {
        if (m_curl)
            curl_easy_cleanup(m_curl);
    }

    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    HttpResponse postJson(const QString& url, const QByteArray& body) override
    {
        prepare(url, true);
        curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        // No "Expect: 100-continue" round trip for larger bodies.
        HttpHeaders headers{{"Content-Type", "application/json; charset=utf-8"}, {"Expect", ""}};
        return perform(url, headers);
    }

    HttpResponse get(const QString& url, const HttpHeaders& headers, bool followRedirects) override
    {
        prepare(url, followRedirects);
        curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
        return perform(url, headers);
    }

    HeadResult head(const QString& url) override
    {
        prepare(url, true);
        curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
        const HttpResponse response = perform(url, {});
        throwOnErrorStatus(url, response.status);
        HeadResult result;
        result.status = response.status;
        result.finalUrl = response.finalUrl;
        curl_off_t length = -1;
        if (curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
            result.contentLength = length >= 0 ? qint64(length) : -1;
        return result;
    }

    QByteArray getRange(const QString& url, const QByteArray& range) override
    {
        if (!isValidRange(range))
            throw HttpError("HTTP: invalid byte range \"" + range.toStdString() + "\"");
        prepare(url, true);
        curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(m_curl, CURLOPT_RANGE, range.constData());
        // A bounded range arrives into one allocation instead of a growing buffer.
        const qsizetype dash = range.indexOf('-');
        if (dash + 1 < range.size()) {
            const qint64 expected =
                range.mid(dash + 1).toLongLong() - range.left(dash).toLongLong() + 1;
            if (expected > 0 && expected <= 16 * 1024 * 1024)
                m_body.reserve(qsizetype(expected));
        }
        HttpResponse response = perform(url, {});
        if (response.status < 200 || response.status > 299)
            throw HttpError("HTTP status " + std::to_string(response.status) + " for " +
                            url.toStdString());
        return std::move(response.body);
    }

private:
    void loadCaBundle()
    {
        // CURLOPT_CAINFO_BLOB replaces the default bundle, so the blob carries both: the
        // system's certificates and the extra ones.
        QFile extra(m_options.caFile);
        if (!extra.open(QIODevice::ReadOnly)) {
            m_caError = "HTTP: CA file " + m_options.caFile.toStdString() + " cannot be read";
            return;
        }
        QFile system(systemCaBundle());
        if (system.open(QIODevice::ReadOnly))
            m_caBundle = system.readAll();
        if (!m_caBundle.isEmpty() && !m_caBundle.endsWith('\n'))
            m_caBundle.append('\n');
        m_caBundle.append(extra.readAll());
    }

    // Sets every option a request starts from. curl_easy_reset keeps the live connection,
    // so consecutive requests of one client reuse it.
    void prepare(const QString& url, bool followRedirects)
    {
        if (!m_caError.empty())
            throw HttpError(m_caError);
        curl_easy_reset(m_curl);
        m_url = url.toUtf8();
        m_body.clear();
        m_headers.clear();
        m_errorBuffer[0] = '\0';

        curl_easy_setopt(m_curl, CURLOPT_URL, m_url.constData());
        curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        // Only what the settings say: no proxy from the environment.
        curl_easy_setopt(m_curl, CURLOPT_PROXY, "");
        curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_errorBuffer);

        const auto connectMs = std::max<long long>(1, m_options.connectTimeout.count());
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, long(connectMs));
        // A request that moves no byte for the stall time ends; one that keeps moving is
        // never cut off, however long a download takes. The progress callback measures
        // the stall to the millisecond (it runs at least once a second); libcurl's own
        // low-speed check, which averages over several seconds, stays as a backstop.
        m_lastBytes = -1;
        m_stalled = false;
        curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CurlClient::onProgress);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
        const auto stallSeconds =
            std::max<long long>(1, (m_options.stallTimeout.count() + 999) / 1000);
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, long(stallSeconds));

        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_caBundle.isEmpty()) {
            curl_blob blob{};
            blob.data = m_caBundle.data();
            blob.len = size_t(m_caBundle.size());
            blob.flags = CURL_BLOB_NOCOPY; // m_caBundle lives as long as the handle
            curl_easy_setopt(m_curl, CURLOPT_CAINFO_BLOB, &blob);
        }

        curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
        curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, 10L);

        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CurlClient::onBody);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &CurlClient::onHeader);
        curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, this);
    }

    HttpResponse perform(const QString& url, const HttpHeaders& headers)
    {
        curl_slist* list = nullptr;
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
            curl_slist* next = curl_slist_append(list, line.constData());
            if (!next) {
                curl_slist_free_all(list);
                throw HttpError("HTTP: out of memory");
            }
            list = next;
        }
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, list);

        const CURLcode code = curl_easy_perform(m_curl);
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);

        if (code != CURLE_OK) {
            // libcurl's text for the kind of failure, then its details.
            std::string text =
                m_stalled ? curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) : curl_easy_strerror(code);
            if (m_stalled)
                text += " (no data for " + std::to_string(m_options.stallTimeout.count()) + " ms)";
            else if (m_errorBuffer[0])
                text += std::string(" (") + m_errorBuffer + ")";
            throw HttpError("HTTP request to " + url.toStdString() + " failed: " + text);
        }

        HttpResponse response;
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &response.status);
        const char* effective = nullptr;
        if (curl_easy_getinfo(m_curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            response.finalUrl = QString::fromUtf8(effective);
        else
            response.finalUrl = url;
        response.body = std::move(m_body);
        response.headers = std::move(m_headers);
        m_body = {};
        m_headers = {};
        return response;
    }

    static void throwOnErrorStatus(const QString& url, long status)
    {
        if (status >= 400)
            throw HttpError("HTTP status " + std::to_string(status) + " for " + url.toStdString());
    }

    static int onProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                          curl_off_t ulNow)
    {
        Q_UNUSED(dlTotal);
        Q_UNUSED(ulTotal);
        auto* client = static_cast<CurlClient*>(self);
        const qint64 bytes = qint64(dlNow) + qint64(ulNow);
        if (bytes != client->m_lastBytes) {
            client->m_lastBytes = bytes;
            client->m_sinceLastByte.start();
            return 0;
        }
        const qint64 stallMs = std::max<qint64>(1, client->m_options.stallTimeout.count());
        if (client->m_sinceLastByte.elapsed() >= stallMs) {
            client->m_stalled = true;
            return 1; // aborts the transfer
        }
        return 0;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self)
    {
        auto* client = static_cast<CurlClient*>(self);
        const size_t bytes = size * count;
        try {
            client->m_body.append(data, qsizetype(bytes));
        } catch (...) {
            return 0; // ends the transfer with a write error
        }
        return bytes;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self)
    {
        auto* client = static_cast<CurlClient*>(self);
        const size_t bytes = size * count;
        try {
            const QByteArray line(data, qsizetype(bytes));
            // A new status line starts the headers of the next answer (redirects, 100).
            if (line.startsWith("HTTP/")) {
                client->m_headers.clear();
                return bytes;
            }
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                client->m_headers.append(
                    {line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        } catch (...) {
            return 0;
        }
        return bytes;
    }

    HttpOptions m_options;
    CURL* m_curl = nullptr;
    QByteArray m_caBundle;
    std::string m_caError;
    QByteArray m_url;
    QByteArray m_body;
    HttpHeaders m_headers;
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    qint64 m_lastBytes = -1;
    QElapsedTimer m_sinceLastByte;
    bool m_stalled = false;
};

} // namespace

std::unique_ptr<IHttpClient> createHttpClient(const HttpOptions& options)
{
    return std::make_unique<CurlClient>(options);
}

} // namespace shopshell
