// A day at the counter: the real shell, run from a folder of its own with the simulated card
// readers and a CUPS scheduler of the benchmark's own (as root, like the printing tests, with a
// PDF queue), serves page-function calls from a loopback page that calls, then navigates to
// the next page, over and over: 20,000 calls (GetVer, GetSeri, LoadIC on the simulated M1
// reader, GetPrinter, and every 40th a QPrint to the PDF queue) and 1,000 page loads. The
// memory of the shell's process tree (PSS) is printed after the warm-up (1,000 calls, 100
// page loads), every 100 page loads and at the end, beside the goal: the end within 1.10x of
// the warm-up. Each figure is split into the tree's own memory (anonymous and shared memory:
// what a leak would grow) and its share of the mapped libraries, which moves whenever other
// programs that map the same libraries (another browser) start or end on the machine.
//
//   xvfb-run -a -s '-screen 0 1920x1080x24' build/bin/bench_soak [--short]
//
// --short: three pages of four calls (one of them a receipt), no figure judged.
#include "CupsTestServer.h"
#include "ProcessMemory.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell::bench;

namespace {

// The memory of the shell's process tree and of its first process (the shell with the
// engine's browser side), and how many processes the tree has.
struct Reading
{
    Memory tree;
    Memory shell;
    int processes = 0;
};

// The median of five readings 300 ms apart (taken while the page waits between two calls),
// since the engine's processes trim and share memory from moment to moment.
Reading measure(qint64 root)
{
    std::vector<Reading> samples;
    for (int i = 0; i < 5; ++i) {
        if (i > 0)
            QThread::msleep(300);
        Reading r;
        r.tree = treeMemory(root);
        r.shell = processMemory(root);
        r.processes = int(processTree(root).size());
        samples.push_back(r);
    }
    std::sort(samples.begin(), samples.end(),
              [](const Reading& a, const Reading& b) { return a.tree.aloneMb < b.tree.aloneMb; });
    return samples[samples.size() / 2];
}

void print(const char* label, int pages, int calls, const Reading& r)
{
    std::printf("%-8s %4d page loads, %5d calls: alone %6.1f MB; PSS %6.1f MB = %6.1f own + %6.1f"
                " files; shell %5.1f MB (own %5.1f), %d engine processes %5.1f MB (own %5.1f)\n",
                label, pages, calls, r.tree.aloneMb, r.tree.pssMb, r.tree.anonMb, r.tree.fileMb,
                r.shell.pssMb, r.shell.anonMb, r.processes - 1, r.tree.pssMb - r.shell.pssMb,
                r.tree.anonMb - r.shell.anonMb);
    std::fflush(stdout);
}

struct Plan
{
    int pages = 1000;       // page loads, each calling its share
    int warmPages = 100;    // the warm-up's page loads ...
    int warmCalls = 1000;   // ... and calls
    int totalCalls = 20000; // calls in all
    int printEvery = 40;    // every n-th call is a receipt
};

// The page: calls its share of the functions, reports, and loads the next page.
QByteArray soakPage(const Plan& plan, const QString& printer)
{
    QString page = uR"(<!doctype html><html><head><meta charset="utf-8"><title>soak</title></head>
<body><div>soak</div><script>
(function () {
  var q = /[?&]n=(\d+)/.exec(location.search);
  var n = q ? +q[1] : 0;
  var PAGES = %1, WARM = %2, WARMCALLS = %3, TOTAL = %4, PRINT_EVERY = %5;
  function upTo(k) {
    return k <= WARM ? Math.floor(WARMCALLS * k / WARM)
                     : WARMCALLS + Math.floor((TOTAL - WARMCALLS) * (k - WARM) / (PAGES - WARM));
  }
  var receipt = '<html><head><meta charset="utf-8"></head><body style="margin:0">' +
    '<div>星湖小票 No.' + n + '</div><div>商品 x1 12.50</div><div>合计 12.50</div></body></html>';
  var bad = 0;
  for (var i = upTo(n); i < upTo(n + 1); i++) {
    var r;
    if (i % PRINT_EVERY == PRINT_EVERY - 1)
      r = QPrint('%6', '', '', '1', '2', '3', '1', '5', '', 'soak ' + i, receipt);
    else if (i % 4 == 0) r = GetVer();
    else if (i % 4 == 1) r = GetSeri();
    else if (i % 4 == 2) r = LoadIC('3');
    else r = GetPrinter();
    if (typeof r !== 'string') bad++;
  }
  var x = new XMLHttpRequest();
  x.open('GET', '/soak/progress?page=' + (n + 1) + '&calls=' + upTo(n + 1) + '&bad=' + bad, false);
  x.send();
  if (n + 1 < PAGES) location.replace('/soak.html?n=' + (n + 1));
})();
</script></body></html>)"_s;
    page = page.arg(plan.pages)
               .arg(plan.warmPages)
               .arg(plan.warmCalls)
               .arg(plan.totalCalls)
               .arg(plan.printEvery)
               .arg(printer);
    return page.toUtf8();
}

void reply(QTcpSocket* socket, const QByteArray& type, const QByteArray& body)
{
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + type +
                  "\r\nCache-Control: no-store\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool shortRun = argc > 1 && std::strcmp(argv[1], "--short") == 0;
    Plan plan;
    if (shortRun)
        plan = Plan{3, 1, 4, 12, 4};

    shopshell::test::CupsTestServer cups;
    if (!cups.start()) {
        std::fprintf(stderr, "bench_soak: no CUPS scheduler: %s\n", qPrintable(cups.error()));
        return 1;
    }
    const QString queue = u"SoakPDF"_s;
    if (!cups.addPdfPrinter(queue)) {
        std::fprintf(stderr, "bench_soak: cannot add the PDF queue: %s\n", qPrintable(cups.log()));
        return 1;
    }

    // The pages.
    const QByteArray page = soakPage(plan, queue);
    QTcpServer web;
    if (!web.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "bench_soak: no port for the pages\n");
        return 1;
    }
    const QString origin = u"http://127.0.0.1:%1/"_s.arg(web.serverPort());

    // The shell's folder: the program, the simulated readers with a card each, set.ini.
    QTemporaryDir dir;
    const QString bin = QCoreApplication::applicationDirPath();
    for (const QString& name : {u"shopshell"_s, u"libmwic_32.so"_s, u"libmwrf32.so"_s}) {
        if (!QFile::copy(bin + u'/' + name, dir.filePath(name))) {
            std::fprintf(stderr, "bench_soak: cannot copy %s\n", qPrintable(name));
            return 1;
        }
    }
    QFile::setPermissions(dir.filePath(u"shopshell"_s), QFile::permissions(bin + u"/shopshell"_s));
    writeFile(dir.filePath(u"cardsim.json"_s),
              R"({"m1": {"card": "blank"}, "contact": {"card": "blank"}})");
    writeFile(dir.filePath(u"set.ini"_s),
              (u"[HOSTS]\nWEB1=%1\nWEB2=%1\n[PRINT]\nSERVER=%2\n[ICSET]\nIC_ICTYPE=1\n"
               u"IC_ICPWD=FFFFFFFFFFFF\n"_s.arg(origin, cups.socketPath()))
                  .toUtf8());

    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    shell.setProcessEnvironment([] {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!env.contains(u"QTWEBENGINE_DISABLE_SANDBOX"_s))
            env.insert(u"QTWEBENGINE_DISABLE_SANDBOX"_s, u"1"_s); // we run as root
        return env;
    }());

    Reading warm, end;
    int lastPage = 0, lastCalls = 0, bad = 0;
    bool done = false;
    QElapsedTimer clock;
    QObject::connect(&web, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = web.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                const QByteArray request = socket->readAll();
                const QList<QByteArray> words = request.left(request.indexOf('\r')).split(' ');
                const QUrl url(QString::fromLatin1(words.value(1)));
                if (!url.path().startsWith(u"/soak/progress"_s)) {
                    reply(socket, "text/html;charset=utf-8", page);
                    return;
                }
                // The page waits for this answer: the shell is between two calls.
                const QUrlQuery query(url);
                lastPage = query.queryItemValue(u"page"_s).toInt();
                lastCalls = query.queryItemValue(u"calls"_s).toInt();
                bad += query.queryItemValue(u"bad"_s).toInt();
                if (lastPage == plan.warmPages) {
                    warm = measure(shell.processId());
                    print("warm-up:", lastPage, lastCalls, warm);
                } else if (lastPage == plan.pages) {
                    end = measure(shell.processId());
                    done = true;
                } else if (lastPage % 100 == 0) {
                    print("", lastPage, lastCalls, measure(shell.processId()));
                }
                reply(socket, "text/plain", "ok");
            });
        }
    });

    clock.start();
    shell.start(dir.filePath(u"shopshell"_s), {});
    if (!shell.waitForStarted(10000)) {
        std::fprintf(stderr, "bench_soak: the shell did not start\n");
        return 1;
    }
    // Bounded: a stuck shell ends the run.
    const QDeadlineTimer deadline(shortRun ? 120000 : 3 * 3600 * 1000);
    while (!done && !deadline.hasExpired() && shell.state() == QProcess::Running)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);
    const double seconds = double(clock.elapsed()) / 1000;
    shell.terminate();
    if (!shell.waitForFinished(10000)) {
        shell.kill();
        shell.waitForFinished(5000);
    }
    if (!done) {
        std::fprintf(stderr, "bench_soak: ended after %d page loads and %d calls (%s)\n", lastPage,
                     lastCalls, deadline.hasExpired() ? "time limit" : "the shell stopped");
        return 1;
    }
    const int receipts = int(QDir(cups.outputDir(queue)).entryList({u"*.pdf"_s}).size());
    std::printf("%d calls gave undefined, %d receipts as PDF, %.1f s\n", bad, receipts, seconds);
    print("end:", lastPage, lastCalls, end);
    // Judged on the tree alone: the plain PSS also moves with the share of the libraries that
    // other programs on the machine hold at each moment. Without the page frames (not root)
    // the PSS is judged.
    const auto ratioOf = [](double last, double first) { return first > 0 ? last / first : 0.0; };
    const bool alone = warm.tree.aloneMb > 0 && end.tree.aloneMb > 0;
    const double ratio = alone ? ratioOf(end.tree.aloneMb, warm.tree.aloneMb)
                               : ratioOf(end.tree.pssMb, warm.tree.pssMb);
    std::printf("end / warm-up: %s %.3fx   goal: at most 1.10x%s\n",
                alone ? "the tree alone" : "PSS (no page frames without root)", ratio,
                shortRun ? "   (--short: not judged)" : (ratio <= 1.10 ? "   met" : "   MISSED"));
    std::printf("               PSS %.3fx (own memory %.3fx, mapped files %.1f -> %.1f MB)\n",
                ratioOf(end.tree.pssMb, warm.tree.pssMb),
                ratioOf(end.tree.anonMb, warm.tree.anonMb), warm.tree.fileMb, end.tree.fileMb);
    return 0;
}
