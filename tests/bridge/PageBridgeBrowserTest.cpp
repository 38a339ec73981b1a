// The page functions in a real Chromium page: pages served on loopback by a small HTTP
// server, the bridge installed on the view's profile, a test host in place of the main
// window.
#include "TestPaths.h"
#include "bridge/PageBridge.h"
#include "bridge/PageSlots.h"
#include "print/Printing.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

constexpr int kLoadTimeout = 30000;

// A loopback HTTP server (tests/bridge/fixture_server.py) serving the fixture pages.
class FixtureServer
{
public:
    bool start(const QString& address)
    {
        m_address = address;
        m_process.setProgram(u"python3"_s);
        m_process.setArguments({test::sourceDir() + u"/tests/bridge/fixture_server.py"_s, address,
                                test::sourceDir() + u"/tests/bridge/pages"_s});
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine() && timer.elapsed() < 10000)
            m_process.waitForReadyRead(500);
        m_port = m_process.readLine().trimmed().toInt();
        return m_port > 0;
    }
    ~FixtureServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString origin() const { return u"http://"_s + m_address + u':' + QString::number(m_port); }
    QUrl url(const QString& path) const { return QUrl(origin() + u'/' + path); }

private:
    QProcess m_process;
    QString m_address;
    int m_port = 0;
};

// Stands in for the main window: a handler per message, and a record of when each
// handler ran so tests can see that calls never overlap.
class TestHost : public IPageHost
{
public:
    std::map<int, std::function<void()>> handlers;
    QStringList allowed;
    QStringList events;
    int depth = 0;
    int maxDepth = 0;
    // Runs as each call reaches the program, before it waits for its turn (the bridge asks
    // for the allowed origins of every call as it arrives).
    std::function<void()> onArrival;

    void handlePageMessage(int message) override
    {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        events.append(u"begin "_s + QString::number(message));
        if (auto it = handlers.find(message); it != handlers.end())
            it->second();
        events.append(u"end "_s + QString::number(message));
        --depth;
    }
    QStringList allowedOrigins() const override
    {
        if (onArrival)
            onArrival();
        return allowed;
    }
};

// Records on which thread each service ran.
class RecordingPrinting : public IPrinting
{
public:
    QList<QStringList> printed;
    QThread* optionsThread = nullptr;
    QThread* printThread = nullptr;
    QString GetPrinterOptions() override
    {
        optionsThread = QThread::currentThread();
        return u"<option value=\"0\">打印机</option>"_s;
    }
    QString PrintReceipt(const QStringList& eleven) override
    {
        printThread = QThread::currentThread();
        printed.append(eleven);
        return {};
    }
};

// Result of runJavaScript, waited for in a plain event loop (the engine's work runs through
// it without the pauses of a polling wait).
QVariant evaluate(QWebEnginePage* page, const QString& script, int timeout = kLoadTimeout)
{
    struct State
    {
        bool done = false;
        QVariant value;
        QPointer<QEventLoop> loop;
    };
    auto state = std::make_shared<State>();
    QEventLoop loop;
    state->loop = &loop;
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    page->runJavaScript(script, [state](const QVariant& v) {
        state->done = true;
        state->value = v;
        if (state->loop)
            state->loop->quit();
    });
    loop.exec();
    if (!state->done)
        return u"<timeout>"_s;
    return state->value;
}

QString allFunctions()
{
    return u"LoadIC,LoadPic,GetFinger,VFinger,VPic,VKQ,GetSeri,GetVer,GetKeys,GetPrinter,"
           u"OpenCashBox,QPrint,QUpdate,GetToken"_s;
}

const QString kFunctionTypes = QStringList(14, u"function"_s).join(u',');

} // namespace

class PageBridgeBrowserTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void functionsOnEveryFrameAndAfterNavigation();
    void functionsArePlainWritableProperties();
    void answersAndArgumentRules();
    void foreignOriginGetsUndefined();
    void waitingCallKeepsEngineWorkingAndQueuesOthers();
    void crossSiteFrameWaitsForTheFirstCall();
    void pendingCallAnsweredAfterNavigation();
    void profileGoesOnlyAfterItsWorkerCall();

private:
    bool load(QWebEngineView* view, const QUrl& url);
    QString call(QWebEngineView* view, const QString& expression);

    FixtureServer m_serverA; // allowed
    FixtureServer m_serverB; // allowed, another site
    FixtureServer m_serverC; // foreign
    TestHost m_host;
    RecordingPrinting m_printing;
    QThread* m_cardThread = nullptr;
    QStringList m_cardTypes;
    QWebEngineProfile* m_profile = nullptr;
    QWebEngineView* m_view = nullptr;
    QWebEngineView* m_view2 = nullptr;
};

void PageBridgeBrowserTest::initTestCase()
{
    QVERIFY(m_serverA.start(u"127.0.0.1"_s));
    QVERIFY(m_serverB.start(u"127.0.0.2"_s));
    QVERIFY(m_serverC.start(u"127.0.0.1"_s));
    m_host.allowed = {m_serverA.origin() + u'/', m_serverB.origin()};

    m_profile = new QWebEngineProfile(this); // off the record
    PageDevices devices;
    devices.readCardNo = [this](const QString& type) {
        // Runs on a worker thread; the test reads these after the call has returned.
        m_cardThread = QThread::currentThread();
        m_cardTypes.append(type);
        return u"卡-0042"_s;
    };
    devices.printing = &m_printing;
    installPageBridge(m_profile, &m_host, devices);
}

void PageBridgeBrowserTest::cleanupTestCase()
{
    delete m_profile;
    m_profile = nullptr;
}

void PageBridgeBrowserTest::init()
{
    m_host.handlers.clear();
    m_host.onArrival = nullptr;
    m_host.events.clear();
    m_host.maxDepth = 0;
    g_strToken.clear();
    g_strPicBase64.clear();
    g_strFinger.clear();
    g_strHYID.clear();
    g_strSeri.clear();
    m_view = new QWebEngineView;
    m_view->setPage(new QWebEnginePage(m_profile, m_view));
    m_view->resize(800, 600);
    m_view->show();
    m_view2 = new QWebEngineView;
    m_view2->setPage(new QWebEnginePage(m_profile, m_view2));
    m_view2->resize(400, 300);
}

void PageBridgeBrowserTest::cleanup()
{
    delete m_view;
    delete m_view2;
    m_view = m_view2 = nullptr;
}

bool PageBridgeBrowserTest::load(QWebEngineView* view, const QUrl& url)
{
    QSignalSpy finished(view, &QWebEngineView::loadFinished);
    view->load(url);
    if (!finished.wait(kLoadTimeout))
        return false;
    return finished.constFirst().constFirst().toBool();
}

QString PageBridgeBrowserTest::call(QWebEngineView* view, const QString& expression)
{
    return evaluate(view->page(), u"show("_s + expression + u")"_s).toString();
}

void PageBridgeBrowserTest::functionsOnEveryFrameAndAfterNavigation()
{
    QVERIFY(load(m_view, m_serverA.url(u"index.html"_s)));
    // Already there when the page's first script ran, in the page and its same-origin frame.
    QCOMPARE(evaluate(m_view->page(), u"headTypes"_s).toString(), kFunctionTypes);
    QTRY_COMPARE_WITH_TIMEOUT(
        evaluate(m_view->page(), u"document.getElementById('same').contentWindow.headTypes"_s)
            .toString(),
        kFunctionTypes, kLoadTimeout);
    QCOMPARE(evaluate(m_view->page(), u"document.getElementById('same').contentWindow.GetVer()"_s)
                 .toString(),
             u"49"_s);
    QCOMPARE(evaluate(m_view->page(), u"Object.keys(window).filter(function (k) { return "
                                      u"PAGE_FUNCTIONS.indexOf(k) >= 0; }).join(',')"_s)
                 .toString(),
             allFunctions());

    QVERIFY(load(m_view, m_serverA.url(u"page2.html"_s)));
    QCOMPARE(evaluate(m_view->page(), u"headTypes"_s).toString(), kFunctionTypes);
    QCOMPARE(call(m_view, u"GetVer()"_s), u"string:49"_s);

    // A page's content security policy does not stop the functions.
    QVERIFY(load(m_view, m_serverA.url(u"csp.html"_s)));
    QCOMPARE(evaluate(m_view->page(), u"cspResult"_s).toString(), u"string:49"_s);
}

void PageBridgeBrowserTest::functionsArePlainWritableProperties()
{
    QVERIFY(load(m_view, m_serverA.url(u"page2.html"_s)));
    QCOMPARE(evaluate(m_view->page(), u"PAGE_FUNCTIONS.every(function (n) { var d = "
                                      u"Object.getOwnPropertyDescriptor(window, n); return d && "
                                      u"d.writable && d.enumerable && d.configurable; })"_s)
                 .toBool(),
             true);
    QCOMPARE(call(m_view, u"(GetKeys = function () { return 'mine'; }, GetKeys())"_s),
             u"string:mine"_s);

    // A page that declares a function of the same name runs without a SyntaxError.
    QVERIFY(load(m_view, m_serverA.url(u"declares.html"_s)));
    QCOMPARE(evaluate(m_view->page(), u"declared"_s).toString(), u"page's own"_s);
}

void PageBridgeBrowserTest::answersAndArgumentRules()
{
    int seriCalls = 0;
    m_host.handlers[WM_PAGE_GETSERI] = [&] {
        ++seriCalls;
        g_strSeri = u"0123456789ABCDEF0123456789abcdef01234567"_s;
    };
    QString tokenSeen;
    m_host.handlers[WM_PAGE_VFINGER] = [&] { tokenSeen = g_strToken; };
    QVERIFY(load(m_view, m_serverA.url(u"page2.html"_s)));

    const QString keys =
        u"{'F5':'F5','F6':'F6','F7':'F7','F8':'F8','F9':'F9','F10':'Ctrl+F10','F11':'F11','F12':'F12'}"_s;
    const QList<std::pair<QString, QString>> cases{
        {u"GetVer()"_s, u"string:49"_s},
        {u"GetKeys()"_s, u"string:"_s + keys},
        {u"GetSeri()"_s, u"string:0123456789ABCDEF0123456789abcdef01234567"_s},
        {u"VFinger(5)"_s, u"undefined"_s},
        {u"VFinger()"_s, u"undefined"_s},
        {u"VFinger('令牌 \"&?#%')"_s, u"string:"_s},
        {u"LoadIC(2)"_s, u"undefined"_s},
        {u"LoadIC()"_s, u"undefined"_s},
        {u"LoadIC(new String('2'))"_s, u"undefined"_s},
        {u"LoadIC('2')"_s, u"string:卡-0042"_s},
        {u"LoadIC('9')"_s, u"string:卡-0042"_s},
        {u"GetPrinter()"_s, u"string:<option value=\"0\">打印机</option>"_s},
        {u"QPrint('0','','','1','2','3','1','5','','task')"_s, u"undefined"_s},
        {u"QPrint('0','','','1','2','3','1','5','',5,'<p>x</p>')"_s, u"undefined"_s},
        {u"QPrint('0','','','1','2','3','1','5','','task','<p>小票</p>')"_s, u"string:"_s},
        {u"VKQ('t')"_s, u"undefined"_s},
        {u"QUpdate()"_s, u"undefined"_s},
        {u"OpenCashBox()"_s, u"string:"_s},
        {u"GetFinger()"_s, u"string:"_s}, // no window yet: the slot stays empty
        {u"GetToken({})"_s, u"undefined"_s},
    };
    for (const auto& [expression, expected] : cases)
        QCOMPARE(call(m_view, expression), expected);

    QCOMPARE(call(m_view, u"GetSeri()"_s), call(m_view, u"GetSeri()"_s));
    QCOMPARE(seriCalls, 3);
    QCOMPARE(tokenSeen, u"令牌 \"&?#%"_s);
    QCOMPARE(m_cardTypes.mid(m_cardTypes.size() - 2), (QStringList{u"0"_s, u""_s}));
    QVERIFY(m_cardThread != nullptr);
    QVERIFY(m_cardThread != QThread::currentThread()); // the card reader ran off the main thread
    QCOMPARE(m_printing.printed.size(), 1);
    QCOMPARE(m_printing.printed.constLast().constLast(), u"<p>小票</p>"_s);
    // The printer list is read off the main thread; printing renders on it.
    QVERIFY(m_printing.optionsThread != nullptr);
    QVERIFY(m_printing.optionsThread != QThread::currentThread());
    QCOMPARE(m_printing.printThread, QThread::currentThread());

    // A large argument arrives whole.
    QCOMPARE(call(m_view, u"VFinger('x'.repeat(200000) + '末')"_s), u"string:"_s);
    QCOMPARE(tokenSeen.size(), 200001);
    // Up to what an address may carry (2 MiB encoded) a call goes through; beyond it the call
    // gives undefined at once.
    QCOMPARE(call(m_view, u"VFinger('x'.repeat(2097000))"_s), u"string:"_s);
    QCOMPARE(tokenSeen.size(), 2097000);
    QCOMPARE(call(m_view, u"VFinger('x'.repeat(2097200))"_s), u"undefined"_s);
    QCOMPARE(call(m_view, u"GetVer()"_s), u"string:49"_s);
}

void PageBridgeBrowserTest::foreignOriginGetsUndefined()
{
    const auto printedBefore = m_printing.printed.size();
    const auto cardReadsBefore = m_cardTypes.size();
    QVERIFY(load(m_view, m_serverC.url(u"page2.html"_s)));
    QCOMPARE(evaluate(m_view->page(), u"headTypes"_s).toString(), kFunctionTypes);
    const QString everyCall =
        u"[LoadIC('2'), LoadPic(), VPic(), GetFinger(), VFinger('t'), VKQ('t'), GetSeri(), "
        u"GetVer(), GetKeys(), GetPrinter(), QUpdate(), OpenCashBox(), "
        u"QPrint('0','','','1','2','3','1','5','','t','<p>x</p>'), GetToken('t')]"
        u".map(show).join(',')"_s;
    QCOMPARE(evaluate(m_view->page(), everyCall).toString(),
             QStringList(14, u"undefined"_s).join(u','));

    // A frame of a foreign origin inside an allowed page is refused too.
    QVERIFY(load(m_view, QUrl(m_serverA.url(u"cross.html"_s).toString() + u'?' +
                              QString::fromLatin1(QUrl::toPercentEncoding(
                                  m_serverC.url(u"frame.html"_s).toString())))));
    QTRY_VERIFY_WITH_TIMEOUT(evaluate(m_view->page(), u"frameReady"_s).toBool(), kLoadTimeout);
    evaluate(m_view->page(), u"document.getElementById('other').contentWindow.postMessage("
                             u"{cmd: 'later', fn: 'GetVer', args: []}, '*')"_s);
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(m_view->page(), u"frameResults.length"_s).toInt(), 1,
                              kLoadTimeout);
    QCOMPARE(evaluate(m_view->page(), u"frameResults[0].value"_s).toString(), u"undefined"_s);
    QCOMPARE(call(m_view, u"GetVer()"_s), u"string:49"_s);

    QVERIFY(m_host.events.isEmpty());
    QCOMPARE(m_printing.printed.size(), printedBefore);
    QCOMPARE(m_cardTypes.size(), cardReadsBefore);
}

// A handler that keeps a modal window open: the page's script waits for it, the engine
// keeps loading other pages meanwhile, and a call from another page waits its turn.
void PageBridgeBrowserTest::waitingCallKeepsEngineWorkingAndQueuesOthers()
{
    bool secondLoadedDuringWait = false;
    bool secondArrivedDuringWait = false;
    QString secondCall;
    m_host.handlers[WM_PAGE_GETFINGER] = [&] {
        QDialog dialog;
        dialog.setWindowTitle(u"enrollment"_s);
        QObject::connect(m_view2, &QWebEngineView::loadFinished, &dialog, [&](bool ok) {
            secondLoadedDuringWait = ok;
            m_view2->page()->runJavaScript(u"show(GetSeri())"_s,
                                           [&](const QVariant& v) { secondCall = v.toString(); });
        });
        // The window stays open until the second page's call has reached the program.
        m_host.onArrival = [&] {
            secondArrivedDuringWait = dialog.isVisible();
            QMetaObject::invokeMethod(&dialog, &QDialog::accept, Qt::QueuedConnection);
        };
        QTimer::singleShot(0, &dialog, [&] { m_view2->load(m_serverB.url(u"page2.html"_s)); });
        const bool accepted = dialog.exec() == QDialog::Accepted;
        m_host.onArrival = nullptr;
        if (accepted)
            g_strFinger = u"指纹模板"_s;
    };
    m_host.handlers[WM_PAGE_GETSERI] = [] { g_strSeri = u"S"_s.repeated(40); };
    QVERIFY(load(m_view, m_serverA.url(u"page2.html"_s)));

    QCOMPARE(evaluate(m_view->page(), u"show(GetFinger())"_s, 60000).toString(),
             u"string:指纹模板"_s);
    QVERIFY(secondLoadedDuringWait);
    QVERIFY(secondArrivedDuringWait);

    QTRY_COMPARE_WITH_TIMEOUT(secondCall, u"string:"_s + u"S"_s.repeated(40), kLoadTimeout);
    QCOMPARE(m_host.maxDepth, 1);
    QCOMPARE(m_host.events,
             (QStringList{u"begin 10024"_s, u"end 10024"_s, u"begin 10029"_s, u"end 10029"_s}));
}

// A frame of another configured site calls while the page's first call waits: its call is
// answered only after the first has returned. With site isolation the frame runs in its
// own process and its request reaches the program during the wait.
void PageBridgeBrowserTest::crossSiteFrameWaitsForTheFirstCall()
{
#ifdef BRIDGE_SITE_PER_PROCESS
    bool frameArrivedDuringWait = false;
#endif
    m_host.handlers[WM_PAGE_GETFINGER] = [&] {
        QDialog dialog;
#ifdef BRIDGE_SITE_PER_PROCESS
        // The window stays open until the frame's call has reached the program.
        m_host.onArrival = [&] {
            frameArrivedDuringWait = dialog.isVisible();
            QMetaObject::invokeMethod(&dialog, &QDialog::accept, Qt::QueuedConnection);
        };
#else
        // The frame shares the page's process, which waits for this call: it can only call
        // once this one has returned.
        QMetaObject::invokeMethod(&dialog, &QDialog::accept, Qt::QueuedConnection);
#endif
        const bool accepted = dialog.exec() == QDialog::Accepted;
        m_host.onArrival = nullptr;
        if (accepted)
            g_strFinger = u"F"_s;
    };
    m_host.handlers[WM_PAGE_GETSERI] = [] { g_strSeri = u"serial"_s; };
    const QString frameUrl = m_serverB.url(u"frame.html"_s).toString();
    QVERIFY(load(m_view, QUrl(m_serverA.url(u"cross.html"_s).toString() + u'?' +
                              QString::fromLatin1(QUrl::toPercentEncoding(frameUrl)))));
    // The frame reports when its document is there (cross-origin: it is reached by messages).
    QTRY_VERIFY_WITH_TIMEOUT(evaluate(m_view->page(), u"frameReady"_s).toBool(), kLoadTimeout);
    evaluate(m_view->page(), u"document.getElementById('other').contentWindow.postMessage("
                             u"{cmd: 'later', fn: 'GetVer', args: []}, '*')"_s);
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(m_view->page(), u"frameResults.length"_s).toInt(), 1,
                              kLoadTimeout);
    QCOMPARE(evaluate(m_view->page(), u"frameResults[0].value"_s).toString(), u"string:49"_s);

    // The frame is asked first (a message reaches it only once the page's script is idle)
    // and calls one second later, while the page's own call waits.
    evaluate(m_view->page(), u"frameResults = []; "
                             u"document.getElementById('other').contentWindow.postMessage("
                             u"{cmd: 'later', fn: 'GetSeri', args: [], delay: 1000}, '*')"_s);
    QCOMPARE(evaluate(m_view->page(), u"show(GetFinger())"_s, 60000).toString(), u"string:F"_s);
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(m_view->page(), u"frameResults.length"_s).toInt(), 1,
                              kLoadTimeout);
    QCOMPARE(evaluate(m_view->page(), u"frameResults[0].value"_s).toString(), u"string:serial"_s);
    QCOMPARE(m_host.events,
             (QStringList{u"begin 10024"_s, u"end 10024"_s, u"begin 10029"_s, u"end 10029"_s}));
    QCOMPARE(m_host.maxDepth, 1);
#ifdef BRIDGE_SITE_PER_PROCESS
    // The frame asked during the wait and was held until the first call ended.
    QVERIFY(frameArrivedDuringWait);
#endif
}

// The page leaves while its call waits: the call is still answered, and the bridge serves
// the next page.
void PageBridgeBrowserTest::pendingCallAnsweredAfterNavigation()
{
    bool navigated = false;
    m_host.handlers[WM_PAGE_LOADPIC] = [&] {
        QDialog dialog;
        // The window stays open until the next page's load has begun: it completes only
        // once the waiting page's call has returned.
        QObject::connect(m_view, &QWebEngineView::loadStarted, &dialog, [&] {
            navigated = true;
            QMetaObject::invokeMethod(&dialog, &QDialog::accept, Qt::QueuedConnection);
        });
        QTimer::singleShot(0, &dialog, [&] { m_view->load(m_serverA.url(u"index.html"_s)); });
        dialog.exec();
        g_strPicBase64 = u"/9j/"_s;
    };
    QVERIFY(load(m_view, m_serverA.url(u"page2.html"_s)));
    m_view->page()->runJavaScript(u"LoadPic()"_s);
    QTRY_VERIFY_WITH_TIMEOUT(m_host.events.size() == 2, kLoadTimeout);
    QVERIFY(navigated);
    QTRY_COMPARE_WITH_TIMEOUT(
        evaluate(m_view->page(), u"document.title + ' ' + document.readyState"_s).toString(),
        u"index complete"_s, kLoadTimeout);
    QCOMPARE(call(m_view, u"GetVer()"_s), u"string:49"_s);
    m_host.handlers[WM_PAGE_LOADPIC] = [] { g_strPicBase64 = u"pic"_s; };
    QCOMPARE(call(m_view, u"LoadPic()"_s), u"string:pic"_s);
}

// The printer list is slow (a print server that takes its time) and the program goes down
// meanwhile: the profile, going first, waits for the call, so the printing service that
// goes after it is never used once freed.
void PageBridgeBrowserTest::profileGoesOnlyAfterItsWorkerCall()
{
    struct SlowPrinting : IPrinting
    {
        std::atomic<bool> entered{false};
        std::atomic<bool> returned{false};
        std::mutex mutex;
        std::condition_variable answered;
        bool release = false;
        QString GetPrinterOptions() override
        {
            entered = true;
            std::unique_lock lock(mutex);
            answered.wait(lock, [this] { return release; });
            returned = true;
            return u"<option value=\"0\">P</option>"_s;
        }
        QString PrintReceipt(const QStringList&) override { return {}; }
        void answer()
        {
            const std::lock_guard lock(mutex);
            release = true;
            answered.notify_all();
        }
    };
    auto printing = std::make_unique<SlowPrinting>();
    auto* profile = new QWebEngineProfile;
    PageDevices devices;
    devices.printing = printing.get();
    installPageBridge(profile, &m_host, devices);
    auto* page = new QWebEnginePage(profile);
    QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
    page->load(m_serverA.url(u"page2.html"_s));
    QVERIFY(loaded.wait(kLoadTimeout));
    page->runJavaScript(u"GetPrinter()"_s);
    QTRY_VERIFY_WITH_TIMEOUT(printing->entered, kLoadTimeout);

    // The print server answers once the profile has begun to go: its handler, going with
    // it, must wait for the answer.
    QObject::connect(profile, &QObject::destroyed, [&printing] { printing->answer(); });
    delete page;
    delete profile;
    QVERIFY(printing->returned);
    printing.reset();
}

int main(int argc, char* argv[])
{
#ifdef BRIDGE_SITE_PER_PROCESS
    // Engine setting for this test only: every site in its own renderer process.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--site-per-process");
#endif
    shopshell::registerPageScheme();
    QApplication app(argc, argv);
    PageBridgeBrowserTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "PageBridgeBrowserTest.moc"
