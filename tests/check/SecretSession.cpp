#include "SecretSession.h"

#include "../cards/CardSimBench.h"
#include "LoopbackServer.h"
#include "bridge/PageFunctions.h"
#include "cards/CardAccess.h"
#include "common/Http.h"
#include "common/Profile.h"
#include "common/Settings.h"
#include "common/SupportLog.h"
#include "common/TextHelpers.h"
#include "print/Printing.h"

#include <QDir>
#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace shopshell::test {

namespace {

// The page's devices: the card number and the window results the session hands back.
class SessionServices final : public IPageServices
{
public:
    explicit SessionServices(const SecretSession& s) : m_session(s) {}
    void sendPageMessage(PageMessage message) override
    {
        if (message == WM_PAGE_VFINGER)
            g_strHYID = u"1001"_s;
        if (message == WM_PAGE_GETFINGER)
            g_strFinger = m_session.templateText;
    }
    QString readCardNo(const QString&) override { return m_session.cardNumber; }
    IPrinting& printing() override { return m_printing; }

private:
    const SecretSession& m_session;
    NoPrinting m_printing;
};

} // namespace

QStringList SecretSession::secrets() const
{
    return {token,      cardPassword, shopCardPassword, psc,
            cardNumber, templateText, scrambledTitle,   scrambledAddress};
}

bool SecretSession::run(const QString& dataFolder, QString* error)
{
    const QString ini = dataFolder + u"/set.ini"_s;
    const QString userIni = dataFolder + u"/user/set.ini"_s;
    LoopbackServer server(u"http_server.py"_s);
    scrambledTitle = ScrambleText(u"某某连锁测试"_s, builtInScrambleKey());
    scrambledAddress = ScrambleText(server.url(u"/login.html?v=1"_s), builtInScrambleKey());
    profile::write(ini, u"SYSTEM"_s, u"SSK"_s, scrambledTitle);
    profile::write(ini, u"SYSTEM"_s, u"UPP"_s, scrambledAddress);
    profile::write(ini, u"ICSET"_s, u"IC_ICPWD"_s, shopCardPassword);
    profile::write(ini, u"HOSTS"_s, u"API"_s, server.url());
    // The user's own card password, as "保存" of the card-making window leaves it.
    QDir().mkpath(dataFolder + u"/user"_s);
    profile::write(userIni, u"ICSET"_s, u"IC_ICPWD"_s, cardPassword);

    // The command line, as main takes it.
    QByteArray program = "shopshell";
    QByteArray argument = token.toLocal8Bit();
    char* argv[] = {program.data(), argument.data(), nullptr};
    if (supportlog::takeSessionToken(2, argv) != token.toStdString()) {
        *error = u"the token was not taken from the command line"_s;
        return false;
    }
    if (!supportlog::open(dataFolder, ini)) {
        *error = u"the support log did not open"_s;
        return false;
    }

    // Backend requests carrying the token where a client may put it, before any page
    // function has handed it over.
    auto http = createHttpClient();
    http->get(server.url(u"/echo?token="_s + token), {{"X-Token", token.toUtf8()}});
    http->postJson(server.url(u"/echo"_s), "{\"token\":\"" + token.toUtf8() + "\"}");
    http->get(server.url(u"/status/404?t="_s + token));
    try {
        auto closed = createHttpClient();
        closed->get(u"http://127.0.0.1:1/bg/api/x?token="_s + token);
    } catch (const HttpError& e) {
        supportlog::error(u"backend"_s, QString::fromUtf8(e.what()));
    }
    supportlog::error(u"session"_s, u"token "_s + token + u" refused"_s);

    // Cards: the user's card settings as the card window reads them; a contact card written
    // with its PSC and an M1 card with the user's card password, read back.
    const ICSettings ic = ReadICSettings(userIni, ini, {});
    supportlog::message(u"error"_s, u"提示"_s, u"卡密码 "_s + ic.icPwd + u" 无效"_s);
    CardSimBench bench;
    if (!bench.ok()) {
        supportlog::close();
        *error = u"the simulated card readers did not load"_s;
        return false;
    }
    bench.placeContactCard(
        QJsonObject{{u"psc"_s, psc}, {u"errorCounter"_s, 3}, {u"memory"_s, u""_s}});
    WriteCard(bench.readers(), CardTypeContact, cardNumber, 0, 9600, psc, psc);
    QString read;
    ReadCard(bench.readers(), CardTypeContact, 0, 9600, psc, read);
    bench.placeM1Card(u"blank"_s);
    WriteCard(bench.readers(), CardTypeM1, cardNumber, 0, 9600, u"FFFFFFFFFFFF"_s, ic.icPwd);
    ReadCard(bench.readers(), CardTypeM1, 0, 9600, ic.icPwd, read);

    // The page functions.
    SessionServices services(*this);
    TMyV8Handler handler(services);
    handler.Execute(u"VFinger"_s, QJsonArray{token});
    handler.Execute(u"GetToken"_s, QJsonArray{token});
    handler.Execute(u"LoadIC"_s, QJsonArray{u"3"_s});
    handler.Execute(u"GetFinger"_s, QJsonArray{});
    handler.Execute(u"QPrint"_s, QJsonArray{u"0"_s}); // too few arguments: undefined

    // Messages shown: the card-making window's card-number box and a batch line.
    supportlog::message(u"info"_s, u"卡号"_s, cardNumber);
    supportlog::message(u"info"_s, u"提示"_s, cardNumber + u" 写卡完成"_s);
    supportlog::message(u"error"_s, u"提示"_s,
                        u"HTTP request to http://127.0.0.1:1/x?token="_s + token + u" failed"_s);
    supportlog::pageLoadFailed(QUrl(u"http://127.0.0.1:9/index.html?v=1&token="_s + token), -102,
                               u"ERR_CONNECTION_REFUSED"_s);
    qWarning("Fingerprint scan failed: %s", "device busy");
    supportlog::close();
    return true;
}

} // namespace shopshell::test
