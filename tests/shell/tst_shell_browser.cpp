// The main window with the real engine against the demo backend on loopback: captions,
// start addresses, the token hand-over, the server switch, the load-error notice and the
// browser-creation retry.
//
// set.ini and the engine folders sit beside the executable, so the test first copies
// itself into a temporary folder and runs from there.
#include "FakeDialogs.h"
#include "ForwardingHost.h"
#include "OwnFolder.h"
#include "QueuedCalls.h"
#include "ScriptWait.h"
#include "StepClock.h"
#include "TestPaths.h"
#include "bridge/PageBridge.h"
#include "bridge/PageSlots.h"
#include "common/AppDir.h"
#include "common/Profile.h"
#include "common/SafeFile.h"
#include "common/Settings.h"
#include "common/TextHelpers.h"
#include "shell/BrowserEngine.h"
#include "shell/MiniBrowserFrm.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <memory>
#include <utility>

#include <sys/stat.h>

using namespace shopshell;
using namespace Qt::StringLiterals;
using shelltest::StepClock;
using test::FakeDialogs;

using test::ForwardingHost;

namespace {

const QString kStamp = u"20240305973045"_s; // StepClock's time

// Static pages of a folder on one loopback address (tests/bridge/fixture_server.py): a
// party that is none of the configured servers, or a server on an IPv6 address.
class PageServer
{
public:
    PageServer(const QString& address, const QString& folder) : m_address(address)
    {
        m_process.setProgram(u"python3"_s);
        m_process.setArguments(
            {test::sourceDir() + u"/tests/bridge/fixture_server.py"_s, address, folder});
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return;
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine() && timer.elapsed() < 10000)
            m_process.waitForReadyRead(500);
        m_port = m_process.readLine().trimmed().toInt();
    }
    ~PageServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool running() const { return m_port > 0; }
    // "http://host:port/" (IPv6 hosts in brackets).
    QString base() const
    {
        const QString host = m_address.contains(u':') ? u'[' + m_address + u']' : m_address;
        return u"http://"_s + host + u':' + QString::number(m_port) + u'/';
    }

private:
    QProcess m_process;
    QString m_address;
    int m_port = 0;
};

// A foreign page that hooks sessionStorage writes and keeps whatever it is handed in its
// own localStorage ("seen").
const char* const kHookPage = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<script>
var keep = Storage.prototype.setItem;
Storage.prototype.setItem = function (k, v) {
  keep.call(localStorage, 'seen', (localStorage.getItem('seen') || '') + k + '=' + v + ';');
  return keep.call(this, k, v);
};
</script></head><body>elsewhere</body></html>
)HTML";

} // namespace

class ShellBrowserTest : public QObject
{
    Q_OBJECT

public:
    ~ShellBrowserTest() override
    {
        m_window.reset();
        delete m_profile;
    }

private:
    QProcess m_server;
    QString m_web1;
    QString m_web2;
    QString m_backend;
    QWebEngineProfile* m_profile = nullptr;
    ForwardingHost m_host;
    FakeDialogs m_dialogs;
    StepClock m_clock;
    std::unique_ptr<TMiniBrowserFrm> m_window;
    QList<QUrl> m_loadEnds;
    // Where the page started loading, in order: a navigation that begins while the page is
    // idle starts a load of its own; one that begins during a load joins it.
    QList<QUrl> m_loadStarts;
    QList<QUrl> m_loadFinishes; // where each load ended (succeeded, failed or stopped)

    static QString iniPath() { return appFile(u"set.ini"_s); }

    // set.ini with the demo's two web servers and `system` lines for section SYSTEM.
    void writeIni(const QStringList& system, const QString& web1 = {})
    {
        QFile f(iniPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QString text = u"[HOSTS]\r\nWEB1="_s + (web1.isEmpty() ? m_web1 : web1) + u"\r\nWEB2="_s +
                       m_web2 + u"\r\nDOWN="_s + m_backend + u"\r\n"_s;
        if (!system.isEmpty())
            text += u"[SYSTEM]\r\n"_s + system.join(u"\r\n"_s) + u"\r\n"_s;
        f.write(text.toUtf8());
    }

    void openWindow(const QStringList& args = {}, bool show = true)
    {
        m_loadEnds.clear();
        m_window = std::make_unique<TMiniBrowserFrm>(
            TMiniBrowserFrm::Deps{m_dialogs, m_clock, m_profile, args});
        m_host.target = m_window.get();
        connect(m_window.get(), &TMiniBrowserFrm::loadEndHandled, this,
                [this](const QUrl& url) { m_loadEnds.append(url); });
        if (show) {
            m_window->resize(1366, 768);
            m_window->show();
            recordLoadStarts();
        }
    }

    void recordLoadStarts()
    {
        m_loadStarts.clear();
        m_loadFinishes.clear();
        QWebEnginePage* page = m_window->browser()->page();
        QVERIFY(page);
        connect(page, &QWebEnginePage::loadingChanged, this,
                [this](const QWebEngineLoadingInfo& info) {
                    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
                        m_loadStarts.append(info.url());
                    else
                        m_loadFinishes.append(info.url());
                });
    }

    // Where the page has started loading, once every navigation the window asked for by
    // now is in the list: a script round trip first lets any script answer the window waits
    // for arrive (answers come in order), then the test's own navigation (the current page,
    // marked) goes after all of them, and the list is read once the page has finished
    // loading it. A navigation of the window's that began after the last load ended has a
    // start of its own in the list. The marked navigation is left out; when it does not
    // end, the list ends with an address saying so.
    QList<QUrl> loadsStarted()
    {
        js(u"true"_s);
        QUrl sentinel = currentUrl();
        QUrlQuery query(sentinel);
        query.addQueryItem(u"sentinel"_s, u"1"_s);
        sentinel.setQuery(query);
        m_window->browser()->loadUrl(sentinel);
        const bool ended =
            QTest::qWaitFor([this, &sentinel] { return m_loadFinishes.contains(sentinel); }, 20000);
        QList<QUrl> out = m_loadStarts;
        out.removeAll(sentinel);
        if (!ended)
            out.append(QUrl(u"about:sentinel-did-not-end"_s));
        return out;
    }

    QVariant js(const QString& script)
    {
        return test::runScriptAndWait(*m_window->browser(), script);
    }

    // Closes the window as the program does: hidden first, freed from the event loop. The
    // next case starts once it is gone.
    void closeWindow()
    {
        if (!m_window)
            return;
        m_window->close();
        const QPointer<TMiniBrowserFrm> closing = m_window.release();
        closing->deleteLater();
        QTRY_VERIFY(closing.isNull());
    }

    QUrl currentUrl() const { return m_window->browser()->currentUrl(); }

    static bool isPage(const QUrl& url, const QString& base, const QString& page)
    {
        return url.toString(QUrl::RemoveQuery) == base + page;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server.setProgram(u"python3"_s);
        m_server.setArguments({test::sourceDir() + u"/demo/server.py"_s, u"--stdin"_s});
        m_server.start();
        QVERIFY(m_server.waitForStarted(10000));
        QVERIFY(m_server.waitForReadyRead(10000));
        const QString line = QString::fromUtf8(m_server.readLine()).trimmed();
        const QStringList parts = line.split(u' ');
        QCOMPARE(parts.value(0), u"PORTS"_s);
        m_web1 = u"http://127.0.0.1:"_s + parts.value(1).section(u'=', 1) + u'/';
        m_web2 = u"http://127.0.0.1:"_s + parts.value(2).section(u'=', 1) + u'/';
        m_backend = u"http://127.0.0.1:"_s + parts.value(3).section(u'=', 1);

        m_profile = createEngineProfile(appDir(), nullptr);
        installPageBridge(m_profile, &m_host);
    }

    void cleanupTestCase()
    {
        m_window.reset();
        m_server.closeWriteChannel();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
    }

    void cleanup()
    {
        m_host.target = nullptr;
        closeWindow();
        QFile::remove(iniPath());
        QFile::remove(appFile(u"Error.gif"_s));
        g_strToken.clear();
        // Every test case expects no message box unless it checks one itself.
        const QStringList shown = m_dialogs.texts();
        m_dialogs.shown.clear();
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(u" | "_s)));
    }

    void captionAndStartAddress_data()
    {
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("start"); // {1}/{2}: server base addresses
        QTest::addColumn<int>("checkedServer");

        const QByteArray key = builtInScrambleKey();
        const QString ssk = u"SSK="_s + ScrambleText(u"演示门店"_s, key);
        const QString upp = u"UPP="_s + ScrambleText(u"{1}login.html?v=1&shop=1"_s, key);
        const QString upp2 = u"UPP2="_s + ScrambleText(u"{2}login.html?v=1&shop=2"_s, key);

        QTest::newRow("no set.ini values")
            << QStringList() << QStringList() << u"星湖云智慧平台(Ser:1)(Ver:49)"_s
            << u"{1}login.html?v=1&dk=1&t="_s + kStamp << 1;
        QTest::newRow("SCK empty")
            << QStringList{u"SCK="_s} << QStringList() << u"星湖云智慧平台(Ser:)(Ver:49)"_s
            << u"{2}login.html?v=1&dk=1&t="_s + kStamp << 2;
        QTest::newRow("SCK 3") << QStringList{u"SCK=3"_s} << QStringList()
                               << u"星湖云智慧平台(Ser:3)(Ver:49)"_s
                               << u"{2}login.html?v=1&dk=1&t="_s + kStamp << 2;
        QTest::newRow("SCK 1, token")
            << QStringList{u"SCK=1"_s} << QStringList{u"abc"_s}
            << u"星湖云智慧平台(Ser:1)(Ver:49)"_s << u"{1}loading.html"_s << 1;
        QTest::newRow("custom, server 1")
            << QStringList{ssk, upp, upp2} << QStringList() << u"演示门店(Ser:1)(Ver:49)"_s
            << u"{1}login.html?v=1&shop=1&t="_s + kStamp << 1;
        QTest::newRow("custom, server 2, token ignored")
            << QStringList{ssk, upp, upp2, u"SCK=2"_s} << QStringList{u"abc"_s}
            << u"演示门店(Ser:2)(Ver:49)"_s << u"{2}login.html?v=1&shop=2&t="_s + kStamp << 2;
    }
    void captionAndStartAddress()
    {
        QFETCH(QStringList, system);
        QFETCH(QStringList, args);
        QFETCH(QString, caption);
        QFETCH(QString, start);
        QFETCH(int, checkedServer);
        for (QString& line : system) {
            if (line.startsWith(u"UPP"_s)) {
                // Scrambled addresses are written with the real ports.
                const QString name = line.section(u'=', 0, 0);
                QString clear = UnscrambleText(line.section(u'=', 1), builtInScrambleKey());
                clear.replace(u"{1}"_s, m_web1).replace(u"{2}"_s, m_web2);
                line = name + u'=' + ScrambleText(clear, builtInScrambleKey());
            }
        }
        start.replace(u"{1}"_s, m_web1).replace(u"{2}"_s, m_web2);
        writeIni(system);
        openWindow(args);

        QCOMPARE(m_window->windowTitle(), caption);
        QCOMPARE(m_window->startUrl(), start);
        auto* n11 = m_window->findChild<QAction*>(u"N11"_s);
        auto* n21 = m_window->findChild<QAction*>(u"N21"_s);
        auto* n4 = m_window->findChild<QAction*>(u"N4"_s);
        QVERIFY(n11 && n21 && n4);
        QCOMPARE(n11->isChecked(), checkedServer == 1);
        QCOMPARE(n21->isChecked(), checkedServer == 2);
        QCOMPARE(n4->isVisible(), !system.join(u' ').contains(u"SSK="_s));
        QCOMPARE(m_window->allowedOrigins(), (QStringList{m_web1.chopped(1), m_web2.chopped(1)}));

        // The start address is what the browser loads first.
        QTRY_VERIFY_WITH_TIMEOUT(!m_loadEnds.isEmpty(), 20000);
        QCOMPARE(m_loadEnds.first().toString(), start);
    }

    // A server setting that cannot be read is said once in Chinese, naming the key and what
    // to do; the rest of the creation is skipped (no start address, no version in the
    // caption), and the window shows the error notice with that text instead of an empty
    // page. Nothing is opened afterwards, also not with a token.
    void unreadableServerSettingStopsTheStart_data()
    {
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("caption");
        const QByteArray key = builtInScrambleKey();
        const QString ssk = u"SSK="_s + ScrambleText(u"演示门店"_s, key);
        const QString upp = u"UPP="_s + ScrambleText(u"http://127.0.0.1:1/?v=1"_s, key);
        QTest::newRow("SKEY not 16 hexadecimal digits")
            << QStringList{ssk, upp, u"SKEY=12345"_s}
            << u"设置文件中的 SKEY 不是16位十六进制数字，无法读出服务器设置，软件暂时无法使用。\n"
               u"请联系管理员用 shopshell-config 重新写入 SKEY（或删除它以使用内置密钥），"
               u"然后重新启动本软件。"_s
            << kProductTitle;
        QTest::newRow("SSK not hexadecimal")
            << QStringList{u"SSK=ZZ-not-hex"_s}
            << u"设置文件中的 SSK 无法解开（不是加密后的十六进制文本），无法读出服务器设置，"
               u"软件暂时无法使用。\n请联系管理员用 shopshell-config 重新写入 SSK，"
               u"然后重新启动本软件。"_s
            << kProductTitle;
        QTest::newRow("UPP not hexadecimal")
            << QStringList{ssk, u"UPP=xyz"_s}
            << u"设置文件中的 UPP 无法解开（不是加密后的十六进制文本），无法读出服务器设置，"
               u"软件暂时无法使用。\n请联系管理员用 shopshell-config 重新写入 UPP，"
               u"然后重新启动本软件。"_s
            << u"演示门店(Ser:1)"_s;
        QTest::newRow("UPP2 not hexadecimal, server 2")
            << QStringList{ssk, upp, u"UPP2=G0"_s, u"SCK=2"_s}
            << u"设置文件中的 UPP2 无法解开（不是加密后的十六进制文本），无法读出服务器设置，"
               u"软件暂时无法使用。\n请联系管理员用 shopshell-config 重新写入 UPP2，"
               u"然后重新启动本软件。"_s
            << u"演示门店(Ser:2)"_s;
    }
    void unreadableServerSettingStopsTheStart()
    {
        QFETCH(QStringList, system);
        QFETCH(QString, message);
        QFETCH(QString, caption);
        writeIni(system);
        openWindow({u"tok-1"_s});
        QCOMPARE(m_dialogs.shown.size(), 1);
        QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Error);
        QCOMPARE(m_dialogs.shown[0].text, message);
        QCOMPARE(m_dialogs.shown[0].caption, u"提示"_s);
        m_dialogs.shown.clear();
        QVERIFY(message.contains(u"设置文件中的"_s) && message.contains(u"重新启动本软件"_s));
        QVERIFY(m_window->startUrl().isEmpty());
        // The caption has no version; without a readable title it names the product, not
        // the program's file.
        QCOMPARE(m_window->windowTitle(), caption);

        // The error page: the notice of a failed load, then what is wrong.
        QTRY_VERIFY_WITH_TIMEOUT(!m_loadEnds.isEmpty(), 20000);
        const QString text = js(u"document.body.innerText"_s).toString();
        QVERIFY2(text.contains(u"请检查网络是否畅通？"_s), qPrintable(text));
        QVERIFY2(text.contains(message.section(u'\n', 0, 0)), qPrintable(text));
        QVERIFY(text.indexOf(u"请检查网络是否畅通？"_s) < text.indexOf(u"设置文件中的"_s));

        // A token handed over later opens nothing; the page stays.
        m_window->openWithToken(u"tok-2"_s);
        QVERIFY(js(u"document.body.innerText"_s).toString().contains(u"设置文件中的"_s));
        QCOMPARE(m_loadEnds.size(), 1);
        QVERIFY(m_dialogs.shown.isEmpty());
    }

    // A settings file the program refuses (a FIFO in its place, never waited on) is said
    // once; the window then shows the error notice with the same text, and a token handed
    // over later opens nothing.
    void refusedSettingsFileIsSaidOnce()
    {
        QVERIFY(::mkfifo(QFile::encodeName(iniPath()).constData(), 0600) == 0);
        openWindow({u"tok-1"_s});
        const QString message = safefile::notRegularText(iniPath());
        QCOMPARE(m_dialogs.texts(), QStringList{message});
        m_dialogs.shown.clear();
        QTRY_VERIFY_WITH_TIMEOUT(!m_loadEnds.isEmpty(), 20000);
        const QString text = js(u"document.body.innerText"_s).toString();
        QVERIFY2(text.contains(u"请检查网络是否畅通？"_s), qPrintable(text));
        QVERIFY2(text.contains(message), qPrintable(text));
        m_window->openWithToken(u"tok-2"_s);
        QVERIFY(test::queuedCallsHaveRun(m_window.get()));
        QCOMPARE(m_loadEnds.size(), 1);
        QVERIFY(m_dialogs.shown.isEmpty());
    }

    // The render process ends before the first page has loaded (as when the engine cannot
    // start its sandbox): the window says so once instead of staying blank. Here it is
    // crashed on purpose while the first page still waits for a server that never answers.
    // Once a page has loaded, a lost render process brings no such message.
    void renderProcessEndingBeforeFirstPage_data()
    {
        QTest::addColumn<bool>("pageLoadedFirst");
        QTest::newRow("before the first page") << false;
        QTest::newRow("after the first page") << true;
    }

    void renderProcessEndingBeforeFirstPage()
    {
        QFETCH(bool, pageLoadedFirst);
        QTcpServer silent; // accepts connections and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        writeIni({},
                 pageLoadedFirst ? QString() : u"http://127.0.0.1:%1/"_s.arg(silent.serverPort()));
        openWindow();
        if (pageLoadedFirst)
            QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 20000);
        QSignalSpy ended(m_window->browser(), &BrowserView::renderProcessEnded);
        m_window->browser()->loadUrl(QUrl(u"chrome://crash"_s));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
        QCOMPARE(ended[0][0].toBool(), !pageLoadedFirst);
        if (pageLoadedFirst) {
            // The message would be queued on the window by now: a call queued after it runs
            // after it.
            QVERIFY(test::queuedCallsHaveRun(m_window.get()));
            QVERIFY(m_dialogs.texts().isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(
                m_dialogs.texts(),
                QStringList{u"浏览器内核的页面进程未能运行，页面无法显示。\n"
                            u"浏览器的沙箱需要系统允许普通用户创建用户命名空间（user "
                            u"namespaces），请联系管理员检查系统设置后重新启动本软件。"_s},
                5000);
            QCOMPARE(m_dialogs.shown[0].caption, u"提示"_s);
            m_dialogs.shown.clear();
        }
    }

    void startWithoutTokenStaysOnLogin()
    {
        writeIni({});
        openWindow();
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);
        QVERIFY(isPage(currentUrl(), m_web1, u"login.html"_s));
        QCOMPARE(js(u"sessionStorage.getItem('token')"_s), QVariant());
        // The login page's load end opened nothing.
        QCOMPARE(loadsStarted(), QList<QUrl>{QUrl(m_window->startUrl())});
    }

    void startWithTokenHandsItToThePage()
    {
        // A token that would break out of a carelessly built script.
        const QString token = u"tok\"en');window.hacked=1;//\\ 令牌 </script>"_s;
        writeIni({});
        openWindow({token});
        QTRY_VERIFY_WITH_TIMEOUT(m_loadEnds.size() >= 2, 20000);
        QVERIFY(isPage(m_loadEnds[0], m_web1, u"loading.html"_s));
        QCOMPARE(m_loadEnds[1].toString(), m_web1 + u"index.html?v=1&t="_s + kStamp);
        QCOMPARE(js(u"sessionStorage.getItem('token')"_s).toString(), token);
        QCOMPARE(js(u"document.getElementById('token').textContent"_s).toString(), token);
        QCOMPARE(js(u"typeof window.hacked"_s).toString(), u"undefined"_s);

        // A later load end (a reload) changes nothing.
        const qsizetype before = m_loadStarts.size();
        m_window->browser()->page()->triggerAction(QWebEnginePage::Reload);
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 3, 20000);
        const QUrl index(m_web1 + u"index.html?v=1&t="_s + kStamp);
        QCOMPARE(currentUrl(), index);
        QCOMPARE(loadsStarted().mid(before), QList<QUrl>{index});
    }

    void switchWithoutTokenOpensTheLoginPage()
    {
        writeIni({});
        openWindow();
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);
        m_window->N21Click();
        QCOMPARE(m_window->windowTitle(), u"星湖云智慧平台(Ser:2)(Ver:49)"_s);
        QCOMPARE(profile::read(iniPath(), u"SYSTEM"_s, u"SCK"_s, {}), u"2"_s);
        QVERIFY(m_window->findChild<QAction*>(u"N21"_s)->isChecked());
        // The page hands its (empty) token over through its page function; a page without
        // one is switchFromAPageWithoutIsNullGoesOnAtTheReload's.
        QCOMPARE(js(u"typeof GetToken"_s).toString(), u"function"_s);
        QTRY_VERIFY_WITH_TIMEOUT(isPage(currentUrl(), m_web2, u"login.html"_s), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->switchPending(), 20000);
        QCOMPARE(QUrlQuery(currentUrl()).queryItemValue(u"dk"_s), u"1"_s);
        QCOMPARE(QUrlQuery(currentUrl()).queryItemValue(u"t"_s), kStamp);
    }

    // Server 1's page lacks isNull, so the switch script hands no token over and the switch
    // waits. The reload of that page (the old server's) carries the switch on: server 2's
    // login page opens, and a token left from earlier is not carried.
    void switchFromAPageWithoutIsNullGoesOnAtTheReload()
    {
        QTemporaryDir folder;
        QFile login(folder.filePath(u"login.html"_s));
        QVERIFY(login.open(QIODevice::WriteOnly));
        login.write("<!doctype html><html><body>login without isNull</body></html>\n");
        login.close();
        PageServer server1(u"127.0.0.1"_s, folder.path());
        QVERIFY(server1.running());

        g_strToken = u"earlier-token"_s;
        writeIni({}, server1.base());
        openWindow();
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);
        QVERIFY(isPage(currentUrl(), server1.base(), u"login.html"_s));
        QCOMPARE(js(u"typeof isNull"_s).toString(), u"undefined"_s);

        m_window->N21Click();
        js(u"true"_s); // scripts run in order: the switch script has run (and failed)
        QVERIFY(m_window->switchPending());
        QCOMPARE(m_loadEnds.size(), 1);

        m_window->browser()->page()->triggerAction(QWebEnginePage::Reload);
        QTRY_VERIFY_WITH_TIMEOUT(isPage(currentUrl(), m_web2, u"login.html"_s), 20000);
        QVERIFY(!m_window->switchPending());
        QCOMPARE(QUrlQuery(currentUrl()).queryItemValue(u"dk"_s), u"1"_s);
        QCOMPARE(QUrlQuery(currentUrl()).queryItemValue(u"t"_s), kStamp);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"document.readyState"_s).toString(), u"complete"_s, 10000);
        QCOMPARE(js(u"sessionStorage.getItem('token')"_s), QVariant());
        // The reload was the old server's page; the login page's own load end changes nothing.
        QTRY_VERIFY_WITH_TIMEOUT(m_loadEnds.size() >= 3, 20000);
        js(u"true"_s); // scripts run in order: any the last load end queued has run
        QVERIFY(isPage(currentUrl(), m_web2, u"login.html"_s));
        QVERIFY(isPage(m_loadEnds[1], server1.base(), u"login.html"_s));
    }

    void switchCarriesTheToken()
    {
        const QString token = u"session-\"42\""_s;
        writeIni({});
        openWindow({token});
        QTRY_VERIFY_WITH_TIMEOUT(isPage(currentUrl(), m_web1, u"index.html"_s), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_loadEnds.size() >= 2, 20000);
        QCOMPARE(js(u"typeof GetToken"_s).toString(), u"function"_s);
        m_window->N21Click();
        QTRY_VERIFY_WITH_TIMEOUT(isPage(currentUrl(), m_web2, u"index.html"_s), 20000);
        QVERIFY(!m_window->switchPending());
        QCOMPARE(g_strToken, token);
        QCOMPARE(js(u"sessionStorage.getItem('token')"_s).toString(), token);
        QCOMPARE(js(u"location.host"_s).toString(), QUrl(m_web2).authority());
    }

    // A foreign page current while the user switches servers (and reloading itself all
    // the while) never receives the token; the switch opens the new server's login page.
    void foreignPageNeverSeesTheToken()
    {
        QTemporaryDir folder;
        QFile hook(folder.filePath(u"hook.html"_s));
        QVERIFY(hook.open(QIODevice::WriteOnly));
        hook.write(kHookPage);
        hook.close();
        PageServer foreign(u"127.0.0.2"_s, folder.path());
        QVERIFY(foreign.running());

        const QString token = u"secret-token-7"_s;
        writeIni({});
        openWindow({token});
        QTRY_VERIFY_WITH_TIMEOUT(isPage(currentUrl(), m_web1, u"index.html"_s), 20000);
        m_window->browser()->loadUrl(QUrl(foreign.base() + u"hook.html"_s));
        QTRY_VERIFY_WITH_TIMEOUT(currentUrl().toString().startsWith(foreign.base()), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"document.readyState"_s).toString(), u"complete"_s, 10000);

        m_window->N21Click();
        // A foreign page cannot hand a token over: nothing waits for it.
        QVERIFY(!m_window->switchPending());
        QTRY_VERIFY_WITH_TIMEOUT(isPage(currentUrl(), m_web2, u"login.html"_s), 20000);
        QVERIFY(!m_window->switchPending());
        // The login page's load end opened nothing.
        const QList<QUrl> starts = loadsStarted();
        QVERIFY2(!starts.isEmpty() && isPage(starts.last(), m_web2, u"login.html"_s),
                 qPrintable(QUrl::toStringList(starts).join(u' ')));
        QVERIFY(isPage(currentUrl(), m_web2, u"login.html"_s));
        QCOMPARE(js(u"sessionStorage.getItem('token')"_s), QVariant());

        // What the foreign page ever saw.
        m_window->browser()->loadUrl(QUrl(foreign.base() + u"hook.html?again"_s));
        QTRY_VERIFY_WITH_TIMEOUT(currentUrl().toString().endsWith(u"?again"_s), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"document.readyState"_s).toString(), u"complete"_s, 10000);
        const QString seen = js(u"String(localStorage.getItem('seen'))"_s).toString();
        QVERIFY2(!seen.contains(token), qPrintable(seen));
        js(u"localStorage.clear(); true"_s);
    }

    // With server 1 down the engine's error page is current; it cannot hand a token over,
    // so the switch opens server 2's login page at once and nothing stays pending.
    void switchWhileServer1IsDownLandsOnServer2Login()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const QString dead = u"http://127.0.0.1:"_s + QString::number(probe.serverPort()) + u'/';
        probe.close();
        writeIni({}, dead);
        openWindow({u"tok"_s});
        // The start page fails; the token waits for it to load (it is tried again later), so
        // nothing else is opened. The engine's error page shows the window's notice.
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(js(u"document.body ? document.body.innerText : ''"_s)
                                     .toString()
                                     .contains(u"请检查网络是否畅通？"_s),
                                 10000);
        m_window->N21Click();
        QTRY_VERIFY_WITH_TIMEOUT(isPage(currentUrl(), m_web2, u"login.html"_s), 20000);
        QVERIFY(!m_window->switchPending());
        QCOMPARE(QUrlQuery(currentUrl()).queryItemValue(u"t"_s), kStamp);
        // The login page's load end opened nothing.
        const QList<QUrl> starts = loadsStarted();
        QVERIFY2(!starts.isEmpty() && isPage(starts.last(), m_web2, u"login.html"_s),
                 qPrintable(QUrl::toStringList(starts).join(u' ')));
        QVERIFY(isPage(currentUrl(), m_web2, u"login.html"_s));
        QCOMPARE(js(u"sessionStorage.getItem('token')"_s), QVariant());
    }

    // Servers are matched by exact origin, IPv6 addresses included.
    void ipv6ServerGetsAnswers()
    {
        PageServer server(u"::1"_s, test::sourceDir() + u"/tests/bridge/pages"_s);
        QVERIFY(server.running());
        writeIni({}, server.base());
        openWindow();
        QCOMPARE(m_window->allowedOrigins(),
                 (QStringList{server.base().chopped(1), m_web2.chopped(1)}));
        m_window->browser()->loadUrl(QUrl(server.base() + u"page2.html"_s));
        QTRY_VERIFY_WITH_TIMEOUT(currentUrl().toString().endsWith(u"page2.html"_s), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"document.readyState"_s).toString(), u"complete"_s, 10000);
        QCOMPARE(js(u"String(GetVer())"_s).toString(), u"49"_s);
        // The same page under another name of the host is another origin.
        m_window->browser()->loadUrl(
            QUrl(QString(server.base()).replace(u"[::1]"_s, u"localhost"_s) + u"page2.html"_s));
        QTRY_VERIFY_WITH_TIMEOUT(currentUrl().host() == u"localhost"_s, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"document.readyState"_s).toString(), u"complete"_s, 10000);
        QCOMPARE(js(u"String(GetVer())"_s).toString(), u"undefined"_s);
    }

    void customSwitchLoadsTheOtherAddress()
    {
        const QByteArray key = builtInScrambleKey();
        writeIni({u"SSK="_s + ScrambleText(u"演示门店"_s, key),
                  u"UPP="_s + ScrambleText(m_web1 + u"login.html?v=1"_s, key),
                  u"UPP2="_s + ScrambleText(m_web2 + u"login.html?v=2"_s, key)});
        openWindow();
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);
        m_window->N21Click();
        QCOMPARE(m_window->windowTitle(), u"演示门店(Ser:2)(Ver:49)"_s);
        const QString expected = m_web2 + u"login.html?v=2&dk=1&t="_s + kStamp;
        QCOMPARE(m_window->startUrl(), expected);
        QTRY_COMPARE_WITH_TIMEOUT(currentUrl().toString(), expected, 20000);
        QVERIFY(!m_window->switchPending());
    }

    // The shop's own start addresses with a token: the token is stored on the start page,
    // then the index in that page's folder opens (the server is asked for exactly that
    // path), at the start and when a later start hands a token over.
    void customStartWithTokenOpensTheIndexBesideTheStartPage()
    {
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkdir(u"app"_s));
        for (const auto& [name, body] :
             {std::pair{u"app/login.html"_s, QByteArray("shop login")},
              std::pair{u"app/index.html"_s, QByteArray("shop index")}}) {
            QFile page(folder.filePath(name));
            QVERIFY(page.open(QIODevice::WriteOnly));
            page.write("<!doctype html><html><body>" + body + "</body></html>\n");
        }
        PageServer server(u"127.0.0.1"_s, folder.path());
        QVERIFY(server.running());
        const QByteArray key = builtInScrambleKey();
        const QString start = server.base() + u"app/login.html?v=1"_s;
        writeIni({u"SSK="_s + ScrambleText(u"演示门店"_s, key),
                  u"UPP="_s + ScrambleText(start, key),
                  u"UPP2="_s + ScrambleText(m_web2 + u"login.html?v=2"_s, key)});
        const QString index = server.base() + u"app/index.html?v=1&t="_s + kStamp;
        for (const QString& token : {u"token-at-start"_s, u"token-handed-over"_s}) {
            if (token == u"token-at-start"_s) {
                openWindow({token});
            } else {
                m_loadEnds.clear();
                m_window->openWithToken(token);
            }
            QTRY_VERIFY_WITH_TIMEOUT(m_loadEnds.size() >= 2, 20000);
            QCOMPARE(m_loadEnds[0].toString(), start + u"&t="_s + kStamp);
            QCOMPARE(m_loadEnds[1].toString(), index);
            QCOMPARE(js(u"document.body.textContent"_s).toString().trimmed(), u"shop index"_s);
            QCOMPARE(js(u"sessionStorage.getItem('token')"_s).toString(), token);
        }
    }

    void loadErrorNotice_data()
    {
        QTest::addColumn<bool>("picture");
        QTest::addColumn<bool>("downloading");
        QTest::newRow("text") << false << false;
        QTest::newRow("Error.gif") << true << false;
        QTest::newRow("during a download") << false << true;
    }
    void loadErrorNotice()
    {
        QFETCH(bool, picture);
        QFETCH(bool, downloading);
        // A port that refuses connections.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const QString dead = u"http://127.0.0.1:"_s + QString::number(probe.serverPort()) + u'/';
        probe.close();
        if (picture)
            QVERIFY(QFile::copy(u":/shell/loading.gif"_s, appFile(u"Error.gif"_s)));
        writeIni({}, dead);
        openWindow({}, false);
        m_window->setDownloading(downloading);
        m_window->show();
        QTRY_VERIFY_WITH_TIMEOUT(!m_loadEnds.isEmpty(), 20000);
        if (downloading) {
            // The window would have sent its notice script at the load error, before the
            // load end; the page runs scripts in order, so this one runs after it.
            QVERIFY(!js(u"document.body ? document.body.innerHTML : ''"_s)
                         .toString()
                         .contains(u"请检查网络是否畅通"_s));
            return;
        }
        if (picture) {
            // The picture shows: the data address names its type.
            QTRY_COMPARE_WITH_TIMEOUT(js(u"(function(){var i=document.querySelector('img');"
                                         u"return i&&i.complete?i.naturalWidth:-1;})()"_s)
                                          .toInt(),
                                      64, 10000);
            QVERIFY(js(u"document.querySelector('img').src"_s)
                        .toString()
                        .startsWith(u"data:image/gif;base64,R0lGOD"_s));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(
                js(u"document.body.innerText"_s).toString().contains(u"请检查网络是否畅通？"_s),
                10000);
            QCOMPARE(js(u"getComputedStyle(document.querySelector('p')).color"_s).toString(),
                     u"rgb(236, 5, 5)"_s);
        }
    }

    // The window goes while its start page still owes the answer to the token script (the
    // program closed just after the page loaded): the page answers it with nothing as it
    // goes, and nothing is loaded into the window being taken down. The page keeps its
    // renderer busy in a request nobody answers, so the answer is still owed when the
    // window goes.
    void closingWhileTheTokenScriptIsOwed()
    {
        QTcpServer silent; // accepts connections and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QTemporaryDir folder;
        QFile loading(folder.filePath(u"loading.html"_s));
        QVERIFY(loading.open(QIODevice::WriteOnly));
        loading.write(QStringLiteral("<!doctype html><html><body>loading<script>"
                                     "window.addEventListener('load', function () {"
                                     "  setTimeout(function () {"
                                     "    var x = new XMLHttpRequest();"
                                     "    x.open('GET', 'http://127.0.0.1:%1/hold', false);"
                                     "    try { x.send(); } catch (e) {}"
                                     "  }, 0);"
                                     "});"
                                     "</script></body></html>\n")
                          .arg(silent.serverPort())
                          .toUtf8());
        loading.close();
        PageServer server1(u"127.0.0.1"_s, folder.path());
        QVERIFY(server1.running());

        writeIni({}, server1.base());
        openWindow({u"tok"_s});
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);
        QVERIFY(isPage(m_loadEnds[0], server1.base(), u"loading.html"_s));
        // The renderer is held in the page's request from here on.
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 20000);
        QVERIFY(!m_loadStarts.isEmpty());
        QCOMPARE(m_loadStarts.last(), QUrl(server1.base() + u"loading.html"_s));
        m_host.target = nullptr;
        closeWindow();
    }

    void browserCreationIsRetried()
    {
        writeIni({});
        openWindow({}, false);
        int attempts = 0;
        m_window->browser()->setEngineReady([&attempts] { return ++attempts >= 3; });
        m_window->show();
        QCOMPARE(attempts, 1);
        QVERIFY(!m_window->browser()->isInitialised());
        QVERIFY(m_window->loadingPictureRunning());
        // The only timer running is the creation's retry.
        QList<StepClock::Timer*> running;
        for (StepClock::Timer* t : m_clock.timers())
            if (t->isActive())
                running.append(t);
        QCOMPARE(running.size(), 1);
        StepClock::Timer* timer = running.first();
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), std::chrono::milliseconds(300));
        timer->fire();
        QCOMPARE(attempts, 2);
        QVERIFY(timer->isActive());
        timer->fire();
        QCOMPARE(attempts, 3);
        QVERIFY(!timer->isActive());
        QVERIFY(m_window->browser()->isInitialised());
        QVERIFY(!m_window->loadingPictureRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!m_loadEnds.isEmpty(), 20000);
        QVERIFY(isPage(m_loadEnds.first(), m_web1, u"login.html"_s));
    }

    void serialIsKeptInSettings()
    {
        writeIni({});
        openWindow({}, false);
        g_strSeri = u"old"_s;
        m_window->handlePageMessage(WM_PAGE_GETSERI);
        const QString seri = profile::read(iniPath(), u"SYSTEM"_s, u"SERI"_s, {});
        QVERIFY(!seri.isEmpty());
        QCOMPARE(g_strSeri, GetDiskSerial() + seri);
        // A second call keeps the stored value.
        m_window->handlePageMessage(WM_PAGE_GETSERI);
        QCOMPARE(g_strSeri, GetDiskSerial() + seri);
        // Messages without a handler yet do nothing.
        m_window->handlePageMessage(WM_PAGE_CASHBOX);
        m_window->handlePageMessage(12345);
    }
};

int main(int argc, char** argv)
{
    const int outer = shopshell::test::runInOwnFolder(argc, argv);
    if (outer >= 0)
        return outer;
    registerPageScheme();
    prepareEngineLocale();
    QApplication app(argc, argv);
    ShellBrowserTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shell_browser.moc"
