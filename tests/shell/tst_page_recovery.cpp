// The main window bringing its page back, with the real engine and a real server on
// loopback: a render process killed with a signal, a page that stops answering, a start page
// whose server is down and comes back. Time that the window counts (the retry schedule,
// the answer checks, the five-minute windows) is moved on by the test's clock.
#include "FakeClock.h"
#include "FakeDialogs.h"
#include "ForwardingHost.h"
#include "OwnFolder.h"
#include "QueuedCalls.h"
#include "ScriptWait.h"
#include "bridge/PageBridge.h"
#include "common/AppDir.h"
#include "common/Settings.h"
#include "common/SupportLog.h"
#include "shell/BrowserEngine.h"
#include "shell/MiniBrowserFrm.h"
#include "shell/PageRecovery.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebEngineProfile>

#include <csignal>
#include <memory>
#include <utility>

using namespace shopshell;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeDialogs;

using test::ForwardingHost;

namespace {

// A web server on 127.0.0.1 that can be stopped and started again on the same port. Serves
// `pages` by path (a page given twice under "<path>#2" serves the second text from the second
// request on); "/hold" is answered only when the test releases it.
class StubServer : public QObject
{
public:
    QMap<QString, QByteArray> pages;
    QStringList requests; // paths, in order

    bool start(quint16 port = 0)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &StubServer::accept,
                Qt::UniqueConnection);
        return m_server.listen(QHostAddress::LocalHost, port);
    }
    void stop()
    {
        m_server.close();
        for (QTcpSocket* s : findChildren<QTcpSocket*>())
            s->abort();
    }
    quint16 port() const { return m_server.serverPort(); }
    QString base() const { return u"http://127.0.0.1:%1/"_s.arg(m_port); }
    void rememberPort() { m_port = m_server.serverPort(); }
    int count(const QString& path) const { return int(requests.count(path)); }
    void release()
    {
        for (const QPointer<QTcpSocket>& s : std::exchange(m_held, {}))
            if (s)
                reply(s, "released");
    }

private:
    void accept()
    {
        while (QTcpSocket* s = m_server.nextPendingConnection()) {
            s->setParent(this);
            connect(s, &QTcpSocket::readyRead, this, [this, s] {
                m_buffers[s] += s->readAll();
                const QByteArray& in = m_buffers[s];
                if (!in.contains("\r\n\r\n"))
                    return;
                const QString path =
                    QString::fromLatin1(in.split(' ').value(1)).section(u'?', 0, 0);
                m_buffers.remove(s);
                requests.append(path);
                if (path == u"/hold"_s) {
                    m_held.append(s);
                    return;
                }
                const QString second = path + u"#2"_s;
                const QByteArray body = pages.contains(second) && count(path) > 1
                                            ? pages.value(second)
                                            : pages.value(path, QByteArray("<p>none</p>"));
                reply(s, body);
            });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    }
    static void reply(QTcpSocket* s, const QByteArray& body)
    {
        s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                 "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
        s->disconnectFromHost();
    }

    QTcpServer m_server;
    quint16 m_port = 0;
    QMap<QTcpSocket*, QByteArray> m_buffers;
    QList<QPointer<QTcpSocket>> m_held;
};

const QByteArray kPlainPage = "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                              "<body><input id=\"f\"><p>page</p></body></html>";

// Spins for ever once it has loaded (after telling the server so).
const QByteArray kSpinningPage =
    "<!doctype html><html><body>spin<script>"
    "addEventListener('load', function () { setTimeout(function () {"
    "  var x = new XMLHttpRequest(); x.open('GET', '/spinning', false); x.send();"
    "  for (;;) {}"
    "}, 0); });"
    "</script></body></html>";

} // namespace

class PageRecoveryTest : public QObject
{
    Q_OBJECT

public:
    ~PageRecoveryTest() override
    {
        m_window.reset();
        delete m_profile;
    }

private:
    QWebEngineProfile* m_profile = nullptr;
    ForwardingHost m_host;
    FakeDialogs m_dialogs;
    FakeClock m_clock;
    std::unique_ptr<StubServer> m_server;
    std::unique_ptr<TMiniBrowserFrm> m_window;
    TMiniBrowserFrm::PageWindows m_windows;
    QList<QUrl> m_loadEnds;
    QList<QUrl> m_loadStarts;

    void writeIni()
    {
        QFile f(appFile(u"set.ini"_s));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write((u"[HOSTS]\r\nWEB1="_s + m_server->base() + u"\r\nWEB2="_s + m_server->base() +
                 u"\r\nDOWN="_s + m_server->base() + u"\r\n"_s)
                    .toUtf8());
    }

    void openWindow(const QStringList& args = {})
    {
        writeIni();
        m_loadEnds.clear();
        m_loadStarts.clear();
        m_window = std::make_unique<TMiniBrowserFrm>(
            TMiniBrowserFrm::Deps{m_dialogs, m_clock, m_profile, args, m_windows});
        m_host.target = m_window.get();
        connect(m_window.get(), &TMiniBrowserFrm::loadEndHandled, this,
                [this](const QUrl& url) { m_loadEnds.append(url); });
        m_window->resize(1366, 768);
        m_window->show();
        QVERIFY(m_window->browser()->isInitialised());
        connect(m_window->browser(), &BrowserView::loadStarted, this,
                [this](const QUrl& url) { m_loadStarts.append(url); });
    }

    QVariant js(const QString& script)
    {
        return test::runScriptAndWait(*m_window->browser(), script);
    }
    QString bodyText() { return js(u"document.body ? document.body.innerText : ''"_s).toString(); }
    QUrl currentUrl() const { return m_window->browser()->currentUrl(); }
    QFrame* hangBar() const { return m_window->findChild<QFrame*>(u"P_Hang"_s); }
    bool hangBarShown() const { return hangBar() && hangBar()->isVisible(); }

    void killRenderProcess()
    {
        const qint64 pid = m_window->browser()->renderProcessPid();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    }

    // Moves the window's clock on in answer-check steps, letting the engine's answers in
    // between. For a page that runs, each step also waits for a script of its own, which
    // the page answers after the window's check (scripts run in order): the test's clock
    // never runs ahead of a page that answers.
    void advanceInSteps(std::chrono::seconds total, bool pageRuns = false)
    {
        for (auto done = 0s; done < total; done += 10s) {
            m_clock.advance(10s);
            if (pageRuns)
                QCOMPARE(js(u"true"_s).toBool(), true);
            QVERIFY(test::queuedCallsHaveRun(this));
        }
    }

    static QString supportLog()
    {
        QFile f(supportlog::folder(dataDir()) + u"/shopshell.log"_s);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_profile = createEngineProfile(appDir(), nullptr);
        installPageBridge(m_profile, &m_host);
        QVERIFY(supportlog::open(dataDir(), settingsFile()));
    }

    void init()
    {
        m_server = std::make_unique<StubServer>();
        m_server->pages = {{u"/login.html"_s, kPlainPage},
                           {u"/loading.html"_s, kPlainPage},
                           {u"/index.html"_s, kPlainPage},
                           {u"/other.html"_s, kPlainPage}};
        m_windows = {};
    }

    void cleanup()
    {
        m_host.target = nullptr;
        if (m_server)
            m_server->release();
        if (m_window) {
            m_window->close();
            const QPointer<TMiniBrowserFrm> closing = m_window.release();
            closing->deleteLater();
            QTRY_VERIFY(closing.isNull());
        }
        m_server.reset();
        const QStringList shown = m_dialogs.texts();
        m_dialogs.shown.clear();
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(u" | "_s)));
    }

    void cleanupTestCase() { supportlog::close(); }

    // The page's render process is killed: the window loads the same address again at once,
    // and the support log has the end with its status and exit code. Session storage (the
    // token) is the browser's, not the render process's: it survives.
    void killedRenderProcessIsReplaced()
    {
        QVERIFY(m_server->start());
        m_server->rememberPort();
        const QString token = u"tok-after-crash"_s;
        openWindow({token});
        QTRY_VERIFY_WITH_TIMEOUT(m_loadEnds.size() >= 2, 20000);
        const QUrl index = currentUrl();
        QCOMPARE(index.path(), u"/index.html"_s);
        QCOMPARE(js(u"sessionStorage.getItem('token')"_s).toString(), token);
        const qsizetype ends = m_loadEnds.size();

        killRenderProcess();
        QTRY_VERIFY_WITH_TIMEOUT(m_loadEnds.size() > ends, 20000);
        QCOMPARE(m_loadEnds.last(), index);
        QCOMPARE(m_server->count(u"/index.html"_s), 2);
        QCOMPARE(js(u"sessionStorage.getItem('token')"_s).toString(), token);
        QVERIFY2(supportLog().contains(u"render process ended: status 3, exit code 9"_s),
                 qPrintable(supportLog().right(600)));
    }

    // Three ends within five minutes stop the automatic reloads: the error notice says so
    // and the page is loaded again only when staff ask ("重新加载页面"). Ends further apart
    // keep being replaced.
    void repeatedEndsStopTheReloads_data()
    {
        QTest::addColumn<int>("minutesApart");
        QTest::addColumn<bool>("givesUp");
        QTest::newRow("three within five minutes") << 2 << true;
        QTest::newRow("three over six minutes") << 3 << false;
    }
    void repeatedEndsStopTheReloads()
    {
        QFETCH(int, minutesApart);
        QFETCH(bool, givesUp);
        QVERIFY(m_server->start());
        m_server->rememberPort();
        openWindow();
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);
        const QUrl login = currentUrl();
        for (int end = 1; end <= 3; ++end) {
            const qsizetype ends = m_loadEnds.size();
            killRenderProcess();
            QTRY_VERIFY_WITH_TIMEOUT(m_loadEnds.size() > ends, 20000);
            if (end < 3)
                m_clock.advance(std::chrono::minutes(minutesApart));
        }
        if (!givesUp) {
            QCOMPARE(m_loadEnds.last(), login);
            QCOMPARE(m_server->count(u"/login.html"_s), 4);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(bodyText().contains(repeatedEndsText()), 10000);
        QCOMPARE(repeatedEndsText(), u"页面多次异常退出，请右键\"刷新\"或重启程序"_s);
        QVERIFY(m_window->recovery().gaveUp());
        QVERIFY(test::queuedCallsHaveRun(m_window.get()));
        QCOMPARE(m_server->count(u"/login.html"_s), 3);

        // Staff reload from the settings menu: the address the notice stands in for.
        const qsizetype ends = m_loadEnds.size();
        m_window->findChild<QAction*>(u"N14"_s)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(m_loadEnds.size() > ends, 20000);
        QCOMPARE(m_loadEnds.last(), login);
        QCOMPARE(m_server->count(u"/login.html"_s), 4);
        QVERIFY(bodyText().contains(u"page"_s));
    }

    // "重新加载页面" reloads a page that is fine, too.
    void settingsMenuReloads()
    {
        QVERIFY(m_server->start());
        m_server->rememberPort();
        openWindow();
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);
        auto* reload = m_window->findChild<QAction*>(u"N14"_s);
        QVERIFY(reload);
        QCOMPARE(reload->text(), u"重新加载页面"_s);
        reload->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 2, 20000);
        QCOMPARE(m_server->count(u"/login.html"_s), 2);
    }

    // A page that spins for ever after loading: reported after 30 s without an answer (a
    // bar, no box), its render process ended after five minutes, and the page loaded again.
    void spinningPageIsReportedThenReloaded()
    {
        m_server->pages[u"/login.html"_s] = kSpinningPage;
        m_server->pages[u"/login.html#2"_s] = kPlainPage;
        QVERIFY(m_server->start());
        m_server->rememberPort();
        openWindow();
        QTRY_VERIFY_WITH_TIMEOUT(m_server->count(u"/spinning"_s) == 1, 20000);
        advanceInSteps(30s);
        QVERIFY(!hangBarShown());
        advanceInSteps(10s);
        QVERIFY(hangBarShown());
        QCOMPARE(hangBar()->findChild<QPushButton*>(u"BtnHangReload"_s)->text(), u"重新加载"_s);
        QVERIFY(m_dialogs.shown.isEmpty());

        const qsizetype ends = m_loadEnds.size();
        advanceInSteps(270s);
        QTRY_VERIFY_WITH_TIMEOUT(m_loadEnds.size() > ends, 20000);
        QCOMPARE(m_server->count(u"/login.html"_s), 2);
        QVERIFY(!hangBarShown());
        QVERIFY(supportLog().contains(u"page did not answer for 300 s"_s));
    }

    // A page busy in its own script for 40 s, then answering: the bar comes and goes, and
    // the page is the same one (what was typed is still there).
    void pageBusyFortySecondsComesBack()
    {
        QVERIFY(m_server->start());
        m_server->rememberPort();
        openWindow();
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);
        js(u"document.getElementById('f').value = '会员 42'; true"_s);
        m_window->browser()->executeScript(
            u"var x = new XMLHttpRequest(); x.open('GET', '/hold', false); x.send();"_s);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->count(u"/hold"_s) == 1, 20000);
        advanceInSteps(40s);
        QVERIFY(hangBarShown());
        m_server->release();
        QTRY_VERIFY_WITH_TIMEOUT(!hangBarShown(), 20000);
        QCOMPARE(js(u"document.getElementById('f').value"_s).toString(), u"会员 42"_s);
        QCOMPARE(m_loadEnds.size(), 1);
        QCOMPARE(m_server->count(u"/login.html"_s), 1);
    }

    // A page waiting in a device window (here the fingerprint check) for 60 s is left alone.
    void deviceWindowIsNoHang()
    {
        bool windowRan = false;
        bool barDuringWindow = false;
        m_windows.verifyFinger = [&](const QString&, QString*) {
            windowRan = true;
            for (int i = 0; i < 6; ++i) {
                m_clock.advance(10s);
                QCoreApplication::processEvents();
                barDuringWindow = barDuringWindow || hangBarShown();
            }
            return false;
        };
        QVERIFY(m_server->start());
        m_server->rememberPort();
        openWindow();
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);
        m_clock.advance(10s); // the checks run
        QVERIFY(test::queuedCallsHaveRun(this));
        m_window->browser()->executeScript(u"VFinger('tok');"_s);
        QTRY_VERIFY_WITH_TIMEOUT(windowRan, 20000);
        QVERIFY(!barDuringWindow);
        // The page runs again, and nothing is reported afterwards either.
        advanceInSteps(40s, true);
        QVERIFY(!hangBarShown());
        QCOMPARE(m_loadEnds.size(), 1);
    }

    // The start page's server is down: the error notice shows and the same address is tried
    // again after 5, 10, 20 and then 30 s, silently. "刷新" on the notice loads that address.
    // When the server is back, the page loads and the start token is still handed over.
    void failedStartIsRetriedAndKeepsTheToken()
    {
        QVERIFY(m_server->start());
        m_server->rememberPort();
        const quint16 port = m_server->port();
        m_server->stop();
        const QString token = u"tok-retry"_s;
        openWindow({token});
        const QUrl start(m_window->startUrl());
        QTRY_VERIFY_WITH_TIMEOUT(m_window->recovery().retryScheduled(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(bodyText().contains(u"请检查网络是否畅通？"_s), 10000);
        QCOMPARE(m_loadStarts, QList<QUrl>{start});

        // "刷新" on the notice: the remembered address, and the schedule starts again.
        m_window->browser()->reload();
        QTRY_COMPARE_WITH_TIMEOUT(m_loadStarts.size(), 2, 10000);
        QCOMPARE(m_loadStarts.last(), start);
        QTRY_VERIFY_WITH_TIMEOUT(m_window->recovery().retryScheduled(), 20000);

        for (const auto step : {5s, 10s, 20s, 30s, 30s}) {
            const qsizetype starts = m_loadStarts.size();
            m_clock.advance(step - 1ms);
            QVERIFY(test::queuedCallsHaveRun(this));
            QCOMPARE(m_loadStarts.size(), starts);
            m_clock.advance(1ms);
            QTRY_COMPARE_WITH_TIMEOUT(m_loadStarts.size(), starts + 1, 10000);
            QCOMPARE(m_loadStarts.last(), start);
            QTRY_VERIFY_WITH_TIMEOUT(m_window->recovery().retryScheduled(), 20000);
        }
        QCOMPARE(m_loadEnds.size(), 7);

        QVERIFY(m_server->start(port));
        m_clock.advance(30s);
        QTRY_COMPARE_WITH_TIMEOUT(currentUrl().path(), u"/index.html"_s, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"sessionStorage.getItem('token')"_s).toString(), token,
                                  10000);
        QVERIFY(!m_window->recovery().retryScheduled());
        QVERIFY(m_dialogs.shown.isEmpty());
    }

    // No retries for a form submission, and a navigation of the user's ends the schedule.
    void retriesOnlyForPlainLoads()
    {
        QVERIFY(m_server->start());
        m_server->rememberPort();
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const QString dead = u"http://127.0.0.1:%1/"_s.arg(probe.serverPort());
        probe.close();
        openWindow();
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 1, 20000);

        js(u"var f = document.createElement('form'); f.method = 'post'; f.action = '"_s + dead +
           u"post'; document.body.appendChild(f); f.submit(); true"_s);
        QTRY_COMPARE_WITH_TIMEOUT(m_loadEnds.size(), 2, 20000);
        QVERIFY(test::queuedCallsHaveRun(m_window.get()));
        QVERIFY(!m_window->recovery().retryScheduled());

        m_window->browser()->loadUrl(QUrl(dead + u"page.html"_s));
        QTRY_VERIFY_WITH_TIMEOUT(m_window->recovery().retryScheduled(), 20000);
        m_window->browser()->loadUrl(QUrl(m_server->base() + u"other.html"_s));
        QTRY_VERIFY_WITH_TIMEOUT(currentUrl().path() == u"/other.html"_s, 20000);
        QVERIFY(!m_window->recovery().retryScheduled());
        const qsizetype starts = m_loadStarts.size();
        m_clock.advance(60s);
        QVERIFY(test::queuedCallsHaveRun(m_window.get()));
        QCOMPARE(m_loadStarts.size(), starts);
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
    PageRecoveryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_page_recovery.moc"
