/*
 * Checks that network and local-file failures become Chinese texts for the user. Plain and TLS
 * loopback servers and a client with short timeouts produce real refusals, timeouts, dropped
 * connections, certificate and status errors. failureOf catches each exception and hands it to
 * describeCurrentFailure, and the loop then checks the failure's kind, exact text, named role,
 * Latin letters, detail and mayHaveArrived. Further tests give describeFailure ProfileError and
 * LocalFileError values directly, check the errno-to-LocalFileProblem mapping, and check hostOf on
 * sample addresses.
 */
#include "common/NetworkFailure.h"
#include "common/BackendJson.h"
#include "common/Http.h"
#include "common/Profile.h"

#include "LoopbackServer.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

using namespace shopshell;
using namespace Qt::StringLiterals;
using shopshell::test::LoopbackServer;

namespace {

// A loopback port nobody listens on (bound, then closed).
int closedPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value-initialised, so sin_port is 0 and bind lets the system pick a free loopback port,
    // which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname takes the buffer size in and writes the used size back, so it needs an lvalue.
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    // The port comes back in network byte order. Once the socket is closed, connecting to it is
    // refused.
    return ntohs(address.sin_port);
}

// The failure a call ends with (the test fails when it ends without one).
NetworkFailure failureOf(ServerRole role, const std::function<void()>& call)
{
    // describeCurrentFailure receives no exception object, so it is called inside the handler
    // while the caught exception is still current.
    try {
        call();
    } catch (...) {
        return describeCurrentFailure(role);
    }
    // ADD_FAILURE records the failure and carries on, so the caller's checks run against a default
    // NetworkFailure.
    ADD_FAILURE() << "the call did not fail";
    return {};
}

// Latin letters left once the host name is taken out.
bool hasLatinBesides(const QString& text, const QString& host)
{
    QString rest = text;
    if (!host.isEmpty())
        rest.remove(host);
    return rest.contains(QRegularExpression(u"[A-Za-z]"_s));
}

} // namespace

// Each kind of failure gives its own Chinese sentence, naming the server's role (and host)
// and what to do; none carries the transport's English.
TEST(NetworkFailure, EachKindGivesItsOwnChineseText)
{
    // The secure server is given a temporary folder for its TLS material, and the client is
    // expected to reject its certificate (the "certificate" case).
    QTemporaryDir tls;
    ASSERT_TRUE(tls.isValid());
    const LoopbackServer plain(u"http_server.py"_s);
    const LoopbackServer secure(u"http_server.py"_s, {u"--tls-dir"_s, tls.path()});
    HttpOptions options;
    // The short timeouts make the /stall endpoint end in Timeout after about 0.8 s instead of
    // hanging the test.
    options.connectTimeout = std::chrono::milliseconds(2000);
    options.stallTimeout = std::chrono::milliseconds(800);
    const auto client = createHttpClient(options);
    const QString refused = u"http://127.0.0.1:%1/bg/api/attendance/clockin"_s.arg(closedPort());

    struct Case
    {
        const char* what;
        ServerRole role;
        std::function<void()> call;
        HttpFailure kind;
        // Empty means only the general checks of the loop apply, as for the unknown host, whose
        // text cannot be fixed in advance.
        QString expected; // the whole text, the host being 127.0.0.1
        bool arrived;     // the server may have acted on the request
    };
    // The last case needs no server: HTML handed to JsonObject::parse must be reported as a Status
    // failure with the "unrecognised answer" text, which names no host.
    const std::vector<Case> cases = {
        {"refused", ServerRole::Attendance, [&] { client->postJson(refused, "{}"); },
         HttpFailure::NoConnection,
         u"无法连接考勤服务器（127.0.0.1），请检查网络连接或联系管理员。"_s, false},
        {"unknown name",
         ServerRole::Attendance,
         [&] { client->postJson(u"http://no-such-host.invalid/x"_s, "{}"); },
         HttpFailure::NoConnection,
         {},
         false},
        {"hung", ServerRole::FingerLibrary, [&] { client->postJson(plain.url(u"/stall"_s), "{}"); },
         HttpFailure::Timeout,
         u"指纹库服务器（127.0.0.1）没有在规定时间内回应，请检查网络连接或联系管理员。"_s, true},
        {"dropped", ServerRole::Attendance, [&] { client->postJson(plain.url(u"/drop"_s), "{}"); },
         HttpFailure::Dropped,
         u"考勤服务器（127.0.0.1）中断了连接，没有回应，请稍后重试或联系管理员。"_s, true},
        {"certificate", ServerRole::Attendance,
         [&] { client->postJson(secure.url(u"/echo"_s, u"https"_s), "{}"); },
         HttpFailure::Certificate, u"考勤服务器（127.0.0.1）的安全证书未通过验证，请联系管理员。"_s,
         false},
        {"status", ServerRole::Download, [&] { client->head(plain.url(u"/status/503"_s)); },
         HttpFailure::Status,
         u"下载服务器（127.0.0.1）返回错误（状态 503），请稍后重试或联系管理员。"_s, true},
        {"ranged status", ServerRole::Download,
         [&] { client->getRange(plain.url(u"/status/404"_s), "0-"); }, HttpFailure::Status,
         u"下载服务器（127.0.0.1）返回错误（状态 404），请稍后重试或联系管理员。"_s, true},
        {"bad answer", ServerRole::Attendance, [] { JsonObject::parse("<html>busy</html>"); },
         HttpFailure::Status, u"考勤服务器的回答无法识别，请联系管理员。"_s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NetworkFailure failure = failureOf(c.role, c.call);
        EXPECT_EQ(failure.kind, c.kind) << failure.detail.toStdString();
        // An exact comparison is made only where the whole text is known.
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(failure.text.toStdString(), c.expected.toStdString());
        }
        EXPECT_TRUE(failure.text.contains(serverRoleName(c.role))) << failure.text.toStdString();
        EXPECT_FALSE(hasLatinBesides(failure.text, u"127.0.0.1"_s) &&
                     hasLatinBesides(failure.text, u"no-such-host.invalid"_s))
            << failure.text.toStdString();
        // The detail keeps the technical cause and is printed with any kind mismatch above.
        EXPECT_FALSE(failure.detail.isEmpty());
        // Refused, unknown-name and certificate failures must report that the request did not
        // arrive. Timeout, dropped and status failures, including the bad JSON answer, report that
        // it may have arrived.
        EXPECT_EQ(mayHaveArrived(failure.kind), c.arrived);
    }
}

TEST(NetworkFailure, RefusedFileIsNoNetworkFault)
{
    // A ProfileError is classed as a local-file fault with a fixed text, whatever role is passed.
    const NetworkFailure failure = describeFailure(
        ServerRole::Attendance, ProfileError("profile: cannot write /x/finger.fpl"));
    EXPECT_TRUE(failure.localFile);
    EXPECT_EQ(failure.text.toStdString(), "本机数据文件无法读写，请联系管理员。");
}

// A file the program could not make or write on this computer is said as what it is: the
// folder and what to do, by the system's reason; no server is named or blamed.
TEST(NetworkFailure, LocalFileFailuresNameTheFolder)
{
    const struct
    {
        // Each errno is checked twice: through localFileProblem, and by the text describeFailure
        // builds from the problem it maps to.
        int systemError;
        LocalFileProblem problem;
        const char* start;
    } cases[] = {
        {ENOSPC, LocalFileProblem::NoSpace, "磁盘空间不足：文件夹“/数据/门店”"},
        {EDQUOT, LocalFileProblem::NoSpace, "磁盘空间不足：文件夹“/数据/门店”"},
        {EACCES, LocalFileProblem::NotWritable, "无法写入文件夹“/数据/门店”：它不存在"},
        {EROFS, LocalFileProblem::NotWritable, "无法写入文件夹“/数据/门店”：它不存在"},
        {ENOTDIR, LocalFileProblem::NotWritable, "无法写入文件夹“/数据/门店”：它不存在"},
        {EISDIR, LocalFileProblem::InTheWay,
         "无法写入文件夹“/数据/门店”：那里已有一个名为“模块.part”"},
        {ELOOP, LocalFileProblem::InTheWay,
         "无法写入文件夹“/数据/门店”：那里已有一个名为“模块.part”"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.systemError);
        EXPECT_EQ(localFileProblem(c.systemError), c.problem);
        const NetworkFailure failure = describeFailure(
            ServerRole::Download, LocalFileError(c.problem, u"/数据/门店/模块.part"_s, "write"));
        EXPECT_TRUE(failure.localFile);
        EXPECT_FALSE(failure.badAnswer);
        EXPECT_TRUE(failure.text.startsWith(QString::fromUtf8(c.start)))
            << failure.text.toStdString();
        // The Download role is passed, yet the text must not mention a server at all.
        EXPECT_FALSE(failure.text.contains(u"服务器"_s)) << failure.text.toStdString();
        // The only Latin allowed is the file's ".part" ending.
        EXPECT_FALSE(hasLatinBesides(failure.text, u".part"_s)) << failure.text.toStdString();
    }
}

TEST(NetworkFailure, HostOfAnAddress)
{
    // Scheme, user info, port, path and query are stripped. An IPv6 host keeps its brackets, and
    // text that is not an address gives a null string.
    EXPECT_EQ(hostOf(u"http://api.example.com:8080/bg/api?x=1"_s), u"api.example.com"_s);
    EXPECT_EQ(hostOf(u"https://user:pw@[::1]:443/x"_s), u"[::1]"_s);
    EXPECT_EQ(hostOf(u"http://127.0.0.1"_s), u"127.0.0.1"_s);
    EXPECT_EQ(hostOf(u"not an address"_s), QString());
}
