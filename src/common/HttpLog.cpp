/*
 * Writes one ended libcurl transfer to the support log, taking its method and elapsed time from
 * the still-attached easy handle; the time arrives in microseconds and is logged in milliseconds
 * (for example 1 234 567 µs becomes 1234 ms).
 */
#include "HttpLog.h"

#include "Http.h"
#include "SupportLog.h"

#include <curl/curl.h>

namespace shopshell {

void logHttpTransfer(void* easy, const QByteArray& url, const HttpResult& result)
{
    if (!supportlog::isOpen() || !easy)
        return;
    CURL* handle = static_cast<CURL*>(easy);
    const char* method = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_METHOD, &method) != CURLE_OK || !method)
        method = "?";
    curl_off_t micros = 0;
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &micros);
    // A failed result carries no response, so its status is asked of the handle instead, which
    // gives 0 when no answer was received.
    long status = result.ok ? result.response.status : 0;
    if (!result.ok)
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    supportlog::request(QString::fromLatin1(method), QString::fromUtf8(url), status,
                        qint64(micros / 1000), result.ok ? QString() : result.error);
}

} // namespace shopshell
