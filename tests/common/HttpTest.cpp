#include "common/Http.h"
#include "common/BackendJson.h"

#include "LoopbackServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace shopshell;
using shopshell::test::LoopbackServer;

namespace {

QByteArray pattern(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(i % 251);
    return data;
}

QString header(const HttpHeaders& headers, const QByteArray& name)
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(value);
    }
    return {};
}

// What the echo path saw of a request.
struct Echo
{
    JsonObject json;
    JsonObject headers;
    QString method() const { return json.text(QStringLiteral("method")); }
    QString header(const QString& name) const { return headers.text(name); }
    QString clientPort() const { return json.text(QStringLiteral("client_port")); }
};

Echo echoOf(const QByteArray& body)
{
    Echo echo;
    echo.json = JsonObject::parse(body);
    echo.headers = echo.json.object(QStringLiteral("headers"));
    return echo;
}

HttpOptions quickOptions()
{
    HttpOptions options;
    options.connectTimeout = std::chrono::milliseconds(2000);
    options.stallTimeout = std::chrono::milliseconds(5000);
    return options;
}

class HttpTest : public ::testing::Test
{
protected:
    // Raises `flag` once the server holds `count` requests to /hold/60/<name>: the flag then
    // meets requests in flight, however loaded the machine.
    static std::thread cancelOnceHeld(const QString& name, int count,
                                      std::shared_ptr<std::atomic<bool>> flag)
    {
        return std::thread([name, count, flag] {
            HttpOptions options = quickOptions();
            options.stallTimeout = std::chrono::milliseconds(40000);
            const QString path = QStringLiteral("/held/%1/%2").arg(name).arg(count);
            EXPECT_EQ(createHttpClient(options)->get(url(path)).body, QByteArray::number(count));
            flag->store(true);
        });
    }

    static void SetUpTestSuite()
    {
        s_server = new LoopbackServer(QStringLiteral("http_server.py"));
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    static QString url(const QString& path) { return s_server->url(path); }

    std::unique_ptr<IHttpClient> client = createHttpClient(quickOptions());
    static LoopbackServer* s_server;
};

LoopbackServer* HttpTest::s_server = nullptr;

TEST_F(HttpTest, PostJsonDeliversBodyExactlyWithJsonContentType)
{
    const QByteArray small = QStringLiteral("{\"token\":\"t\u00e9\u5f20\",\"v\":\"1\"}").toUtf8();
    // Larger than curl's threshold for "Expect: 100-continue".
    const QByteArray large = "{\"data\":\"" + QByteArray(5000, 'x') + "\"}";
    for (const QByteArray& body : {small, large}) {
        const HttpResponse response = client->postJson(url(QStringLiteral("/echo")), body);
        ASSERT_EQ(response.status, 200);
        const Echo echo = echoOf(response.body);
        EXPECT_EQ(echo.method(), QStringLiteral("POST"));
        EXPECT_EQ(echo.json.text(QStringLiteral("body")).toUtf8(), body);
        EXPECT_EQ(echo.header(QStringLiteral("Content-Type")),
                  QStringLiteral("application/json; charset=utf-8"));
        EXPECT_FALSE(echo.headers.has(QStringLiteral("Expect")));
    }
}

TEST_F(HttpTest, PostJsonReturnsErrorStatusesWithoutThrowing)
{
    for (const long status : {201L, 404L, 500L}) {
        const HttpResponse response =
            client->postJson(url(QStringLiteral("/status/") + QString::number(status)), "{}");
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, "status " + QByteArray::number(qint64(status)));
    }
}

TEST_F(HttpTest, GetSendsTheGivenHeadersAsGiven)
{
    const HttpHeaders headers{{"Content-Type", "application/x-www-form-urlencoded"},
                              {"Accept-Language", "zh-CN,zh;q=0.8"},
                              {"Cache-Control", "no-cache"},
                              {"Connection", "keep-alive"},
                              {"Pragma", "no-cache"}};
    const HttpResponse response = client->get(url(QStringLiteral("/echo?x=1")), headers, false);
    ASSERT_EQ(response.status, 200);
    const Echo echo = echoOf(response.body);
    EXPECT_EQ(echo.method(), QStringLiteral("GET"));
    EXPECT_EQ(echo.json.text(QStringLiteral("path")), QStringLiteral("/echo?x=1"));
    for (const auto& [name, value] : headers)
        EXPECT_EQ(echo.header(QString::fromLatin1(name)), QString::fromLatin1(value))
            << name.data();
    EXPECT_EQ(header(response.headers, "X-Client-Port"), echo.clientPort());
}

TEST_F(HttpTest, HeadersThatWouldSplitTheRequestAreRefused)
{
    const std::vector<HttpHeaders> bad{{{"X-A", "1\r\nX-Injected: 1"}},
                                       {{"X-A\nX-B", "1"}},
                                       {{"X-A: b", "1"}},
                                       {{"", "1"}},
                                       {{"X-A", QByteArray("a\0b", 3)}}};
    for (const HttpHeaders& headers : bad)
        EXPECT_THROW(client->get(url(QStringLiteral("/echo")), headers), HttpError);
    // The client stays usable.
    EXPECT_EQ(client->get(url(QStringLiteral("/echo"))).status, 200);
}

TEST_F(HttpTest, RedirectsFollowedOnlyWhenAsked)
{
    const QString once = url(QStringLiteral("/redirect?to=/echo"));
    const QString thrice = url(QStringLiteral("/redirect/3?to=/echo"));

    const HttpResponse followed = client->get(once, {}, true);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.finalUrl, url(QStringLiteral("/echo")));
    EXPECT_EQ(echoOf(followed.body).method(), QStringLiteral("GET"));

    const HttpResponse chain = client->get(thrice, {}, true);
    EXPECT_EQ(chain.status, 200);
    EXPECT_EQ(chain.finalUrl, url(QStringLiteral("/echo")));

    const HttpResponse notFollowed = client->get(once, {}, false);
    EXPECT_EQ(notFollowed.status, 302);
    EXPECT_EQ(notFollowed.body, "moved");
    EXPECT_EQ(notFollowed.finalUrl, once);
    EXPECT_EQ(header(notFollowed.headers, "Location"), QStringLiteral("/echo"));
}

TEST_F(HttpTest, HeadGivesFinalAddressAndDeclaredLength)
{
    struct Case
    {
        QString path;
        QString finalPath;
        qint64 length;
    };
    const std::vector<Case> cases{
        {QStringLiteral("/file/50000"), QStringLiteral("/file/50000"), 50000},
        {QStringLiteral("/file/0"), QStringLiteral("/file/0"), 0},
        {QStringLiteral("/redirect/2?to=/file/20240"), QStringLiteral("/file/20240"), 20240},
        {QStringLiteral("/chunked"), QStringLiteral("/chunked"), -1},
    };
    for (const Case& c : cases) {
        const IHttpClient::HeadResult result = client->head(url(c.path));
        EXPECT_EQ(result.status, 200) << c.path.toStdString();
        EXPECT_EQ(result.finalUrl, url(c.finalPath)) << c.path.toStdString();
        EXPECT_EQ(result.contentLength, c.length) << c.path.toStdString();
    }
}

TEST_F(HttpTest, HeadErrorStatusThrows)
{
    for (const QString& path : {QStringLiteral("/status/404"), QStringLiteral("/status/500"),
                                QStringLiteral("/redirect?to=/status/404")}) {
        try {
            client->head(url(path));
            ADD_FAILURE() << "no error for " << path.toStdString();
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find("HTTP status"), std::string::npos) << e.what();
        }
    }
}

TEST_F(HttpTest, RangeHeaderArrivesExactly)
{
    const std::vector<std::pair<QByteArray, QString>> cases{
        {"0-20239", QStringLiteral("bytes=0-20239")},
        {"20240-40479", QStringLiteral("bytes=20240-40479")},
        {"40480-", QStringLiteral("bytes=40480-")},
        {"0-", QStringLiteral("bytes=0-")},
    };
    for (const auto& [range, expected] : cases) {
        const Echo echo = echoOf(client->getRange(url(QStringLiteral("/echo")), range));
        EXPECT_EQ(echo.method(), QStringLiteral("GET"));
        EXPECT_EQ(echo.header(QStringLiteral("Range")), expected);
    }
    // The next plain request carries no Range left over.
    const Echo plain = echoOf(client->get(url(QStringLiteral("/echo"))).body);
    EXPECT_FALSE(plain.headers.has(QStringLiteral("Range")));
}

TEST_F(HttpTest, RangedChunksReassembleTheFile)
{
    const QString file = url(QStringLiteral("/file/50000"));
    QByteArray whole;
    for (const char* range : {"0-20239", "20240-40479", "40480-"}) {
        const QByteArray chunk = client->getRange(file, range);
        EXPECT_LE(chunk.size(), 20240);
        whole += chunk;
    }
    EXPECT_EQ(whole, pattern(50000));
    // A server that ignores Range answers 200 with everything: accepted for a range from the
    // start (bounded by the client's cap), refused beyond what a later range spans.
    EXPECT_EQ(client->getRange(url(QStringLiteral("/norange/30000")), "0-20239"), pattern(30000));
    EXPECT_THROW(client->getRange(url(QStringLiteral("/norange/30000")), "20240-29999"), HttpError);
}

TEST_F(HttpTest, RangedGetRejectsNon2xxAndBadRanges)
{
    const std::vector<std::pair<QString, std::string>> failing{
        {QStringLiteral("/status/404"), "404"},
        {QStringLiteral("/status/500"), "500"},
        {QStringLiteral("/status/302"), "302"}, // a redirect without a target
        {QStringLiteral("/file/100"), "416"},   // range past the end below
    };
    for (const auto& [path, status] : failing) {
        try {
            client->getRange(url(path), path.endsWith(u"/100") ? "200-" : "0-");
            ADD_FAILURE() << "no error for " << path.toStdString();
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find(status), std::string::npos) << e.what();
        }
    }
    for (const QByteArray& range :
         {QByteArray(), QByteArray("-5"), QByteArray("a-b"), QByteArray("5-3"),
          QByteArray("0-1\r\nX-Injected: 1"), QByteArray("0-1,5-6"), QByteArray("bytes=0-1")})
        EXPECT_THROW(client->getRange(url(QStringLiteral("/echo")), range), HttpError)
            << range.data();
}

TEST_F(HttpTest, OneClientKeepsOneConnection)
{
    const QString echo = url(QStringLiteral("/echo"));
    const QString first = echoOf(client->get(echo).body).clientPort();
    client->head(url(QStringLiteral("/file/10")));
    const QString second = echoOf(client->getRange(echo, "0-")).clientPort();
    const QString third = echoOf(client->postJson(echo, "{}").body).clientPort();
    const QString fourth = echoOf(client->get(echo).body).clientPort();
    EXPECT_FALSE(first.isEmpty());
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);
    EXPECT_EQ(fourth, first);

    // Another client has a connection of its own.
    const auto other = createHttpClient(quickOptions());
    EXPECT_NE(echoOf(other->get(echo).body).clientPort(), first);
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreSpoken)
{
    for (const QString& address :
         {QStringLiteral("file:///etc/hostname"), QStringLiteral("ftp://127.0.0.1/x"),
          QStringLiteral("gopher://127.0.0.1/"), QStringLiteral("dict://127.0.0.1/")}) {
        EXPECT_THROW(client->get(address), HttpError) << address.toStdString();
        EXPECT_THROW(client->head(address), HttpError) << address.toStdString();
    }
    // Nor may a redirect lead elsewhere.
    EXPECT_THROW(client->get(url(QStringLiteral("/redirect?to=file:///etc/hostname"))), HttpError);
    EXPECT_THROW(client->head(url(QStringLiteral("/redirect?to=file:///etc/hostname"))), HttpError);
}

TEST_F(HttpTest, StalledAnswersEndWithAnError)
{
    HttpOptions options = quickOptions();
    options.stallTimeout = std::chrono::milliseconds(1000);
    const auto impatient = createHttpClient(options);
    // No answer at all, and an answer that stops halfway.
    for (const QString& path : {QStringLiteral("/stall"), QStringLiteral("/stallbody")}) {
        for (const bool post : {false, true}) {
            QElapsedTimer elapsed;
            elapsed.start();
            try {
                if (post)
                    impatient->postJson(url(path), "{}");
                else
                    impatient->getRange(url(path), "0-");
                ADD_FAILURE() << "no error for " << path.toStdString();
            } catch (const HttpError& e) {
                EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
            }
            // Generous bound: the point is that the request ends, not how fast.
            EXPECT_LT(elapsed.elapsed(), 15000) << path.toStdString();
        }
    }
    // A slow download that keeps moving is not cut off by the stall timeout.
    EXPECT_EQ(impatient->getRange(url(QStringLiteral("/trickle/2500")), "0-").size(), 10);
}

// Every answer is bounded: by its cap (declared or streamed), and by the total deadline
// when it trickles in too slowly for the stall timeout to notice.
TEST_F(HttpTest, AnswersAboveTheirLimitsEndTheRequest)
{
    HttpOptions options = quickOptions();
    options.stallTimeout = std::chrono::milliseconds(3000);
    options.totalTimeout = std::chrono::milliseconds(2500);
    options.maxBodyBytes = 200000;
    const auto bounded = createHttpClient(options);
    struct Case
    {
        const char* name;
        std::function<void()> request;
        const char* expected;
    };
    const std::vector<Case> cases{
        // A 20,240-byte range answered with 1 MB.
        {"range answered with 1 MB",
         [&] { bounded->getRange(url(QStringLiteral("/oversize/1048576")), "20240-40479"); },
         "larger than 20240"},
        // Declared above the client's cap.
        {"declared above the cap", [&] { bounded->get(url(QStringLiteral("/file/300000"))); },
         "larger than 200000"},
        // No length declared, no end.
        {"endless body", [&] { bounded->get(url(QStringLiteral("/endless"))); },
         "larger than 200000"},
        // A per-request cap below the client's.
        {"request cap",
         [&] {
             HttpRequest request;
             request.url = url(QStringLiteral("/file/65"));
             request.maxBodyBytes = 64;
             bounded->send(request);
         },
         "larger than 64"},
        // One byte per second keeps the stall timeout quiet; the total deadline ends it.
        {"drip", [&] { bounded->get(url(QStringLiteral("/drip/100"))); }, "Timeout"},
    };
    for (const Case& c : cases) {
        try {
            c.request();
            ADD_FAILURE() << "no error for " << c.name;
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
    // The client goes on working, and a body at its cap is accepted.
    HttpRequest exact;
    exact.url = url(QStringLiteral("/file/64"));
    exact.maxBodyBytes = 64;
    EXPECT_EQ(bounded->send(exact).body, pattern(64));
}

// A backend POST carries the token: a redirect comes back as it is, never repeated
// elsewhere.
TEST_F(HttpTest, PostFollowsNoRedirect)
{
    for (const char* status : {"307", "302"}) {
        const QString path = status == QByteArray("307") ? QStringLiteral("/redirect307?to=/echo")
                                                         : QStringLiteral("/redirect?to=/echo");
        const HttpResponse response = client->postJson(url(path), "{\"token\":\"t\"}");
        EXPECT_EQ(response.status, QByteArray(status).toLong());
        EXPECT_EQ(response.body, "moved");
    }
}

// Raising the cancel flag ends a request whose answer is held, and every later one.
TEST_F(HttpTest, CancelEndsAHeldRequestAtOnce)
{
    HttpOptions options = quickOptions();
    options.stallTimeout = std::chrono::milliseconds(600000);
    options.totalTimeout = std::chrono::milliseconds(600000);
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    const auto cancellable = createHttpClient(options);
    std::thread canceller = cancelOnceHeld(QStringLiteral("one"), 1, options.cancel);
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_THROW(cancellable->get(url(QStringLiteral("/hold/60/one"))), HttpCancelled);
    canceller.join();
    // Generous bound on a loaded machine; the answer is held for a minute.
    EXPECT_LT(elapsed.elapsed(), 20000);
    EXPECT_THROW(cancellable->get(url(QStringLiteral("/echo"))), HttpCancelled);
}

// Requests in flight together, each reported as it ends (out of order), on kept-alive
// connections no more numerous than the requests in flight.
TEST_F(HttpTest, ParallelRequestsReportInCompletionOrder)
{
    // The first of each group of four is the slowest.
    const std::vector<int> delays{600, 200, 100, 0, 600, 200, 100, 0};
    qsizetype pulled = 0;
    std::vector<qsizetype> order;
    std::set<QByteArray> ports;
    client->runParallel(
        [&]() -> std::optional<HttpRequest> {
            if (pulled == qsizetype(delays.size()))
                return std::nullopt;
            HttpRequest request;
            request.url = url(QStringLiteral("/delay/%1/%2").arg(delays[pulled]).arg(pulled));
            ++pulled;
            return request;
        },
        4,
        [&](qsizetype index, HttpResult&& result) {
            EXPECT_TRUE(result.ok) << result.error.toStdString();
            EXPECT_EQ(result.response.body, QByteArray::number(index));
            ports.insert(header(result.response.headers, "X-Client-Port").toUtf8());
            order.push_back(index);
            return true;
        });
    ASSERT_EQ(order.size(), delays.size());
    EXPECT_NE(order.front(), 0); // the slow first one did not hold up the others
    EXPECT_EQ(std::set<qsizetype>(order.begin(), order.end()).size(), delays.size());
    EXPECT_LE(ports.size(), 4u);
    EXPECT_GE(ports.size(), 2u); // several in flight at once, on connections of their own

    // Failures are results; returning false stops pulling.
    pulled = 0;
    std::vector<HttpResult> results;
    client->runParallel(
        [&]() -> std::optional<HttpRequest> {
            HttpRequest request;
            request.url =
                pulled == 0 ? QStringLiteral("http://127.0.0.1:1/") : url(QStringLiteral("/stall"));
            ++pulled;
            return request;
        },
        2,
        [&](qsizetype index, HttpResult&& result) {
            EXPECT_EQ(index, 0);
            results.push_back(std::move(result));
            return false;
        });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_FALSE(results[0].error.isEmpty());
    EXPECT_LE(pulled, 2);
    // The abandoned request left nothing behind: the client goes on.
    EXPECT_EQ(client->get(url(QStringLiteral("/file/10"))).body, pattern(10));
}

// A body handed to a sink as it arrives: whole, in order, never kept in the response;
// the cap counts the streamed bytes, and a sink that refuses ends the request.
TEST_F(HttpTest, BodySinkTakesTheAnswerAsItArrives)
{
    HttpOptions options = quickOptions();
    options.maxBodyBytes = 200000;
    const auto bounded = createHttpClient(options);
    QByteArray taken;
    int pieces = 0;
    HttpRequest request;
    request.url = url(QStringLiteral("/chunked"));
    request.bodySink = [&](long, const HttpHeaders&, QByteArrayView piece) {
        taken += piece;
        ++pieces;
        return true;
    };
    const QByteArray chunked = bounded->get(url(QStringLiteral("/chunked"))).body;
    ASSERT_FALSE(chunked.isEmpty());
    EXPECT_TRUE(bounded->send(request).body.isEmpty());
    EXPECT_EQ(taken, chunked);

    taken.clear();
    request.url = url(QStringLiteral("/file/150000"));
    EXPECT_TRUE(bounded->send(request).body.isEmpty());
    EXPECT_EQ(taken, pattern(150000));
    EXPECT_GT(pieces, 1);

    struct Case
    {
        const char* name;
        QString path;
        qint64 cap;
        bool refuse;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"endless body", QStringLiteral("/endless"), -1, false, "larger than 200000"},
        {"request cap", QStringLiteral("/file/65"), 64, false, "larger than 64"},
        {"refused", QStringLiteral("/file/1000"), -1, true, "refused"},
    };
    for (const Case& c : cases) {
        HttpRequest r;
        r.url = url(c.path);
        r.maxBodyBytes = c.cap;
        r.bodySink = [&](long, const HttpHeaders&, QByteArrayView) { return !c.refuse; };
        try {
            bounded->send(r);
            ADD_FAILURE() << "no error for " << c.name;
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
    EXPECT_EQ(bounded->get(url(QStringLiteral("/file/10"))).body, pattern(10));
}

// With askAgain, requests that earlier answers bring are still made in the same run; the
// run ends when nothing is in flight and nothing more comes.
TEST_F(HttpTest, ParallelRunAsksAgainForRequestsThatAnswersBring)
{
    for (const bool askAgain : {false, true}) {
        SCOPED_TRACE(askAgain);
        std::vector<QString> queue{url(QStringLiteral("/delay/200/first"))};
        std::size_t pulled = 0;
        QByteArrayList bodies;
        client->runParallel(
            [&]() -> std::optional<HttpRequest> {
                if (pulled == queue.size())
                    return std::nullopt;
                HttpRequest request;
                request.url = queue[pulled++];
                return request;
            },
            4,
            [&](qsizetype, HttpResult&& result) {
                EXPECT_TRUE(result.ok) << result.error.toStdString();
                bodies.append(result.response.body);
                if (bodies.size() == 1) // the first answer brings two more requests
                    queue = {queue[0], url(QStringLiteral("/delay/0/second")),
                             url(QStringLiteral("/delay/0/third"))};
                return true;
            },
            askAgain);
        EXPECT_EQ(bodies.size(), askAgain ? 3 : 1);
    }
}

// The cancel flag ends a parallel run: what is in flight is reported cancelled.
TEST_F(HttpTest, CancelEndsAParallelRun)
{
    HttpOptions options = quickOptions();
    options.stallTimeout = std::chrono::milliseconds(600000);
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    const auto cancellable = createHttpClient(options);
    qsizetype pulled = 0;
    int cancelled = 0;
    std::thread canceller = cancelOnceHeld(QStringLiteral("parallel"), 3, options.cancel);
    cancellable->runParallel(
        [&]() -> std::optional<HttpRequest> {
            HttpRequest request;
            request.url = url(QStringLiteral("/hold/60/parallel"));
            ++pulled;
            return pulled <= 6 ? std::optional(request) : std::nullopt;
        },
        3,
        [&](qsizetype, HttpResult&& result) {
            EXPECT_TRUE(result.cancelled);
            EXPECT_FALSE(result.ok);
            ++cancelled;
            return true;
        });
    canceller.join();
    EXPECT_EQ(pulled, 3); // nothing more pulled once the flag was up
    EXPECT_EQ(cancelled, 3);
}

// The link simulator between client and server: the answers arrive whole, never sooner
// than its delays and bandwidth allow (lower bounds only: a loaded machine is slower).
TEST_F(HttpTest, LinkSimulatorDelaysAndLimits)
{
    LoopbackServer link(QStringLiteral("link_simulator.py"),
                        {QStringLiteral("--target-port"), QString::number(s_server->port()),
                         QStringLiteral("--rtt-ms"), QStringLiteral("100"),
                         QStringLiteral("--rate-mbit"), QStringLiteral("8")});
    QElapsedTimer elapsed;
    elapsed.start();
    // One round trip for the connection, one for the request, 500 kB at 1 MB/s.
    EXPECT_EQ(client->get(link.url(QStringLiteral("/file/500000"))).body, pattern(500000));
    EXPECT_GE(elapsed.elapsed(), 650);
    // Kept alive: a second request costs one round trip, not two.
    elapsed.restart();
    EXPECT_EQ(client->get(link.url(QStringLiteral("/file/10"))).body, pattern(10));
    EXPECT_GE(elapsed.elapsed(), 95);
    // Several connections share the link's bandwidth: 4 x 250 kB take at least 1 s.
    int next = 0;
    elapsed.restart();
    client->runParallel(
        [&]() -> std::optional<HttpRequest> {
            if (next == 4)
                return std::nullopt;
            ++next;
            HttpRequest request;
            request.url = link.url(QStringLiteral("/file/250000"));
            return request;
        },
        4,
        [&](qsizetype, HttpResult&& result) {
            EXPECT_TRUE(result.ok) << result.error.toStdString();
            EXPECT_EQ(result.response.body, pattern(250000));
            return true;
        });
    EXPECT_GE(elapsed.elapsed(), 950);
}

TEST(HttpConnect, RefusedAndUnansweredConnectionsFail)
{
    // A listening socket whose backlog is full: the kernel drops further SYNs, so a
    // connect never completes.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(s);
    }
    // The listener becomes readable once a filler waits in its accept queue, which then
    // holds more than the backlog of 0 allows: the kernel drops every further SYN.
    pollfd queued{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&queued, 1, 20000), 1);
    tcp_info queue{};
    socklen_t queueLength = sizeof queue;
    ASSERT_EQ(::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &queue, &queueLength), 0);
    ASSERT_GT(queue.tcpi_unacked, queue.tcpi_sacked); // waiting beyond the backlog: full

    HttpOptions options;
    options.connectTimeout = std::chrono::milliseconds(500);
    options.stallTimeout = std::chrono::milliseconds(60000);
    const auto client = createHttpClient(options);
    QElapsedTimer elapsed;
    elapsed.start();
    try {
        client->get(QStringLiteral("http://127.0.0.1:%1/").arg(port));
        ADD_FAILURE() << "connect did not time out";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
    }
    EXPECT_LT(elapsed.elapsed(), 20000);

    for (const int s : fillers)
        ::close(s);
    ::close(listener);

    // Nobody listens any more: refused at once.
    EXPECT_THROW(client->get(QStringLiteral("http://127.0.0.1:%1/").arg(port)), HttpError);
    EXPECT_THROW(client->get(QStringLiteral("not an address")), HttpError);
}

class HttpTlsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        const QString dir = s_dir->path();
        s_good = new LoopbackServer(QStringLiteral("http_server.py"),
                                    {QStringLiteral("--tls-dir"), dir});
        s_otherName =
            new LoopbackServer(QStringLiteral("http_server.py"),
                               {QStringLiteral("--tls-dir"), dir, QStringLiteral("--tls-names"),
                                QStringLiteral("DNS:other.example")});
    }
    static void TearDownTestSuite()
    {
        delete s_good;
        delete s_otherName;
        delete s_dir;
    }
    static QString caFile() { return s_dir->filePath(QStringLiteral("ca.pem")); }
    static std::unique_ptr<IHttpClient> clientWith(const QString& ca)
    {
        HttpOptions options = quickOptions();
        options.caFile = ca;
        return createHttpClient(options);
    }

    static QTemporaryDir* s_dir;
    static LoopbackServer* s_good;
    static LoopbackServer* s_otherName;
};

QTemporaryDir* HttpTlsTest::s_dir = nullptr;
LoopbackServer* HttpTlsTest::s_good = nullptr;
LoopbackServer* HttpTlsTest::s_otherName = nullptr;

TEST_F(HttpTlsTest, TrustedWithTheExtraCaForBothNames)
{
    const auto client = clientWith(caFile());
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        const QString address = s_good->url(QStringLiteral("/echo"), QStringLiteral("https"), host);
        const HttpResponse response = client->postJson(address, "{\"a\":\"1\"}");
        EXPECT_EQ(response.status, 200) << host.toStdString();
        EXPECT_EQ(echoOf(response.body).json.text(QStringLiteral("body")),
                  QStringLiteral("{\"a\":\"1\"}"));
    }
}

TEST_F(HttpTlsTest, RefusedWithoutTheCaOrForAnotherName)
{
    const QString good = s_good->url(QStringLiteral("/echo"), QStringLiteral("https"));
    EXPECT_THROW(clientWith({})->get(good), HttpError);
    // A CA file that holds no certificate of the signer.
    QTemporaryDir other;
    const QString unrelated = other.filePath(QStringLiteral("unrelated.pem"));
    {
        QFile file(unrelated);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a certificate\n");
    }
    EXPECT_THROW(clientWith(unrelated)->get(good), HttpError);
    // Signed by the trusted CA, but for another host name.
    EXPECT_THROW(clientWith(caFile())->get(
                     s_otherName->url(QStringLiteral("/echo"), QStringLiteral("https"))),
                 HttpError);
}

// The installed program trusts a CA file only when root alone could have written it: the
// test's CA (in a folder under the shared temporary folder) then fails every request, with a
// text naming the file, while the same file is trusted without the rule.
TEST_F(HttpTlsTest, ACaFileSomeoneElseCouldWriteFailsEveryRequest)
{
    HttpOptions options = quickOptions();
    options.caFile = caFile();
    options.caFileFromRootOnly = true;
    const QString address = s_good->url(QStringLiteral("/echo"), QStringLiteral("https"));
    try {
        createHttpClient(options)->get(address);
        ADD_FAILURE() << "the CA file was trusted";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpFailure::Certificate);
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(caFile())) << e.what();
    }
    EXPECT_EQ(clientWith(caFile())->get(address).status, 200);
}

TEST_F(HttpTlsTest, UnreadableCaFileFailsEveryRequest)
{
    // A directory where the file should be.
    const auto client = clientWith(s_dir->path());
    EXPECT_THROW(client->get(s_good->url(QStringLiteral("/echo"), QStringLiteral("https"))),
                 HttpError);
    EXPECT_THROW(clientWith(s_dir->filePath(QStringLiteral("missing.pem")))
                     ->head(s_good->url(QStringLiteral("/echo"), QStringLiteral("https"))),
                 HttpError);
}

} // namespace
