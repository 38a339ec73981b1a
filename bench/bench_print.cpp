// Time from the page's print call (PrintReceipt) to the job accepted by CUPS, for a 40-line
// receipt. Starts its own scheduler (run as root, like the printing tests) with a raw queue
// whose device is a loopback socket that takes the bytes and drops them.
//
//   xvfb-run -a build/bin/bench_print [--short] [rounds]      (--short: one receipt, no warm-up)

#include "BenchOptions.h"
#include "CupsTestServer.h"
#include "FakeDialogs.h"
#include "bridge/CupsPrinting.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

QString receipt40()
{
    QString html = u"<html><head><meta charset=\"utf-8\"></head>"
                   u"<body style=\"margin:0;font:12px sans-serif\"><div>星湖小票 No.0042</div>"_s;
    for (int i = 1; i <= 40; ++i)
        html += u"<div>商品%1 Item-%1 x1 12.50</div>"_s.arg(i);
    return html + u"<div>合计 500.00</div><div>谢谢惠顾</div></body></html>"_s;
}

void report(const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[size_t(q * double(ms.size() - 1) + 0.5)]; };
    std::printf("%-34s median %7.1f ms   p90 %7.1f ms   min %7.1f ms   max %7.1f ms   (n=%zu)\n",
                what, at(0.5), at(0.9), ms.front(), ms.back(), ms.size());
}

} // namespace

int main(int argc, char** argv)
{
    // The engine refuses to run as root with its sandbox; this tool is not the program.
    const bool shortRun = shopshell::bench::takeShortOption(argc, argv);
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    shopshell::registerReceiptScheme();
    QApplication app(argc, argv);
    const int rounds = shortRun ? 1 : argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
    // The first receipts start the engine's processes: left out of the figures.
    const int warmUp = shortRun ? 0 : 3;

    QTcpServer sink;
    sink.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&sink, &QTcpServer::newConnection, [&sink] {
        while (QTcpSocket* socket = sink.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [socket] { socket->readAll(); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    shopshell::test::CupsTestServer cups;
    if (!cups.start()) {
        std::fprintf(stderr, "no CUPS scheduler: %s\n", qPrintable(cups.error()));
        return 1;
    }
    if (!cups.addRawPrinter(u"receipts"_s, u"socket://127.0.0.1:%1"_s.arg(sink.serverPort()))) {
        std::fprintf(stderr, "cannot add the queue\n");
        return 1;
    }

    shopshell::test::FakeDialogs dialogs;
    shopshell::CupsPrinting printing(dialogs);
    const QStringList texts{u"0"_s, u""_s,  u""_s, u"1"_s,       u"2"_s,     u"3"_s,
                            u"1"_s, u"5"_s, u""_s, u"Receipt"_s, receipt40()};
    std::vector<double> total;
    double firstMs = 0;
    for (int i = 0; i < rounds + warmUp; ++i) {
        QElapsedTimer timer;
        timer.start();
        printing.PrintReceipt(texts);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (i == 0)
            firstMs = ms;
        if (i >= warmUp)
            total.push_back(ms);
        QCoreApplication::processEvents();
    }

    // The share of the engine: rendering alone.
    shopshell::ReceiptRenderer renderer;
    shopshell::ReceiptPageLayout layout;
    layout.marginsMm = QMarginsF(2, 1, 3, 5);
    std::vector<double> render;
    for (int i = 0; i < rounds + warmUp; ++i) {
        QElapsedTimer timer;
        timer.start();
        renderer.render(texts[10], layout, nullptr);
        if (i >= warmUp)
            render.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    std::printf("40-line receipt, %d rounds after %d warm-up rounds\n", rounds, warmUp);
    report("PrintReceipt to job accepted:", total);
    report("rendering to PDF only:", render);
    std::printf("first receipt after start (engine and its profile start): %.1f ms\n", firstMs);
    std::printf("goal: median <= 150 ms\n");
    if (!dialogs.shown.isEmpty()) {
        std::fprintf(stderr, "printing failed: %s\n", qPrintable(dialogs.shown.front().text));
        return 1;
    }
    return 0;
}
