// How fast the main window brings its page back, with the real engine and a loopback server:
//   1. the page's render process killed (SIGKILL) -> the same page's load end again, beside
//      the page's own first load in a new window (goal: within 1.5x the first load + 1 s);
//   2. a start page whose server was down comes back -> the page loaded, beside when the
//      retry schedule's next try was due (goal: at most that + 1 s).
// `bench_recovery [ROUNDS]`; `--short`: one round, the server back during the first step.
#include "BenchOptions.h"
#include "OwnFolder.h"

#include "QuietDialogs.h"
#include "bridge/PageBridge.h"
#include "common/AppDir.h"
#include "common/Clock.h"
#include "common/Dialogs.h"
#include "shell/BrowserEngine.h"
#include "shell/MiniBrowserFrm.h"
#include "shell/PageRecovery.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineProfile>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell;

using bench::QuietDialogs;

namespace {

class NoHost final : public IPageHost
{
public:
    void handlePageMessage(int) override {}
    QStringList allowedOrigins() const override { return {}; }
};

// Serves one small page for every path; can be stopped and started on the same port.
class PageServer : public QObject
{
public:
    bool start(quint16 port = 0)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &PageServer::accept,
                Qt::UniqueConnection);
        return m_server.listen(QHostAddress::LocalHost, port);
    }
    void stop() { m_server.close(); }
    quint16 port() const { return m_server.serverPort(); }

private:
    void accept()
    {
        while (QTcpSocket* s = m_server.nextPendingConnection()) {
            s->setParent(this);
            connect(s, &QTcpSocket::readyRead, s, [s] {
                if (!s->peek(65536).contains("\r\n\r\n"))
                    return;
                s->readAll();
                const QByteArray body = "<!doctype html><html><body><p>counter</p>"
                                        "<script>var a = []; for (var i = 0; i < 2000; ++i)"
                                        " a.push('<div>' + i + '</div>');"
                                        "document.body.insertAdjacentHTML('beforeend', "
                                        "a.join(''));</script></body></html>";
                s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                         "Content-Length: " +
                         QByteArray::number(body.size()) + "\r\n\r\n" + body);
                s->disconnectFromHost();
            });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    }
    QTcpServer m_server;
};

template <typename Pred> bool waitFor(Pred arrived, int ms = 60000)
{
    QElapsedTimer t;
    t.start();
    while (!arrived()) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(2);
    }
    return true;
}

void writeIni(quint16 port)
{
    QFile f(appFile(u"set.ini"_s));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    const QString base = u"http://127.0.0.1:%1/"_s.arg(port);
    f.write((u"[HOSTS]\r\nWEB1="_s + base + u"\r\nWEB2="_s + base + u"\r\n"_s).toUtf8());
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int outer = shopshell::test::runInOwnFolder(argc, argv);
    if (outer >= 0)
        return outer;
    const bool shortRun = bench::takeShortOption(argc, argv);
    const int rounds = shortRun ? 1 : (argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
    registerPageScheme();
    prepareEngineLocale();
    QApplication app(argc, argv);
    QuietDialogs dialogs;
    NoHost host;
    std::unique_ptr<QWebEngineProfile> profile(createEngineProfile(appDir(), nullptr));
    installPageBridge(profile.get(), &host);

    PageServer server;
    if (!server.start()) {
        std::fprintf(stderr, "no loopback server\n");
        return 1;
    }
    const quint16 port = server.port();
    writeIni(port);

    // 1. Render process killed, beside the first load.
    std::vector<double> firstLoads, reloads;
    for (int round = 0; round < rounds; ++round) {
        int loadEnds = 0;
        QElapsedTimer t;
        t.start();
        auto window = std::make_unique<TMiniBrowserFrm>(
            TMiniBrowserFrm::Deps{dialogs, systemClock(), profile.get(), {}});
        QObject::connect(window.get(), &TMiniBrowserFrm::loadEndHandled, window.get(),
                         [&] { ++loadEnds; });
        window->resize(1366, 768);
        window->show();
        if (!waitFor([&] { return loadEnds == 1; }))
            return 1;
        firstLoads.push_back(t.elapsed() / 1000.0);
        const qint64 pid = window->browser()->renderProcessPid();
        t.restart();
        ::kill(pid_t(pid), SIGKILL);
        if (!waitFor([&] { return loadEnds == 2; }))
            return 1;
        reloads.push_back(t.elapsed() / 1000.0);
        window.reset();
        QTest::qWait(0);
    }
    const double first = median(firstLoads);
    const double reload = median(reloads);
    std::printf("render process killed -> load end: median %.3f s over %d; first load in a new "
                "window %.3f s; goal <= %.3f s (1.5x + 1 s): %s\n",
                reload, rounds, first, first * 1.5 + 1.0,
                shortRun ? "not judged" : (reload <= first * 1.5 + 1.0 ? "met" : "NOT met"));

    // 2. The server comes back while the start page's retries run.
    server.stop();
    int loadEnds = 0;
    bool loaded = false;
    QElapsedTimer sinceFailure;
    auto window = std::make_unique<TMiniBrowserFrm>(
        TMiniBrowserFrm::Deps{dialogs, systemClock(), profile.get(), {}});
    QObject::connect(window.get(), &TMiniBrowserFrm::loadEndHandled, window.get(),
                     [&] { ++loadEnds; });
    window->show();
    QObject::connect(window->browser(), &BrowserView::loadEnd, window.get(),
                     [&](const QUrl&, bool ok) { loaded = loaded || ok; });
    if (!waitFor([&] { return window->recovery().retryScheduled(); }))
        return 1;
    sinceFailure.start();
    // Back during the first step (short) or the second (5 s, then 10 s after the first try).
    const double backAt = shortRun ? 2.0 : 7.0;
    const double nextTryAt = shortRun ? 5.0 : 15.0;
    waitFor([&] { return sinceFailure.elapsed() >= qint64(backAt * 1000); });
    if (!server.start(port))
        return 1;
    QElapsedTimer sinceBack;
    sinceBack.start();
    if (!waitFor([&] { return loaded; }))
        return 1;
    const double back = sinceBack.elapsed() / 1000.0;
    const double due = nextTryAt - backAt;
    std::printf("server back -> page loaded: %.3f s; the schedule's next try was due %.1f s "
                "later; goal <= %.1f s: %s\n",
                back, due, due + 1.0,
                shortRun ? "not judged" : (back <= due + 1.0 ? "met" : "NOT met"));
    window.reset();
    profile.reset();
    return 0;
}
