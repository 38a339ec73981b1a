// A 40-line receipt from the page's print call (PrintReceipt) to its last byte at the
// printer, for a receipt printer without a driver (ESC/POS raster to a raw queue whose device
// is a loopback socket), beside the PDF path (a driver queue on the same kind of socket: the
// call returns when CUPS has accepted the PDF) and rendering to PDF alone. Starts its own
// scheduler (run as root, like the printing tests).
//
//   xvfb-run -a build/bin/bench_print [--short] [rounds]      (--short: one receipt, no warm-up)

#include "BenchOptions.h"
#include "CupsTestServer.h"
#include "FakeDialogs.h"
#include "print/CupsPrinting.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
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
    std::printf("%-40s median %7.1f ms   p90 %7.1f ms   min %7.1f ms   max %7.1f ms   (n=%zu)\n",
                what, at(0.5), at(0.9), ms.front(), ms.back(), ms.size());
}

} // namespace

// Stands in for the printer's network port: counts the bytes of each job and notes when
// its connection closes (the last byte is in).
class Printer
{
public:
    Printer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { bytes += socket->readAll().size(); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    bytes += socket->readAll().size();
                    ++jobsDone;
                    socket->deleteLater();
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

    qint64 bytes = 0;
    int jobsDone = 0;

private:
    QTcpServer m_server;
};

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

    Printer escpos;
    Printer driver;
    shopshell::test::CupsTestServer cups;
    if (!cups.start()) {
        std::fprintf(stderr, "no CUPS scheduler: %s\n", qPrintable(cups.error()));
        return 1;
    }
    if (!cups.addRawPrinter(u"receipts"_s, u"socket://127.0.0.1:%1"_s.arg(escpos.port())) ||
        !cups.addPrinter(u"receipts-pdf"_s, u"socket://127.0.0.1:%1"_s.arg(driver.port()),
                         u"/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"_s)) {
        std::fprintf(stderr, "cannot add the queues\n");
        return 1;
    }

    shopshell::test::FakeDialogs dialogs;
    shopshell::CupsPrinting printing(dialogs);
    const auto texts = [](const QString& printer) {
        return QStringList{printer, u""_s,  u""_s, u"1"_s,       u"2"_s,     u"3"_s,
                           u"1"_s,  u"5"_s, u""_s, u"Receipt"_s, receipt40()};
    };
    // ESC/POS: from the call to the last byte at the printer.
    std::vector<double> toLastByte;
    std::vector<double> rasterCall;
    double firstMs = 0;
    for (int i = 0; i < rounds + warmUp; ++i) {
        const int before = escpos.jobsDone;
        QElapsedTimer timer;
        timer.start();
        printing.PrintReceipt(texts(u"receipts"_s));
        const double callMs = double(timer.nsecsElapsed()) / 1e6;
        QDeadlineTimer deadline(60000);
        while (escpos.jobsDone == before && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (escpos.jobsDone == before) {
            std::fprintf(stderr, "the receipt never reached the printer\n");
            return 1;
        }
        if (i == 0)
            firstMs = ms;
        if (i >= warmUp) {
            toLastByte.push_back(ms);
            rasterCall.push_back(callMs);
        }
    }
    const double bytesPerReceipt = double(escpos.bytes) / (rounds + warmUp);

    // PDF: from the call to the job accepted by the scheduler (the driver's filters run
    // after that).
    std::vector<double> pdfCall;
    for (int i = 0; i < rounds + warmUp; ++i) {
        QElapsedTimer timer;
        timer.start();
        printing.PrintReceipt(texts(u"receipts-pdf"_s));
        if (i >= warmUp)
            pdfCall.push_back(double(timer.nsecsElapsed()) / 1e6);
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
        renderer.render(receipt40(), layout, nullptr);
        if (i >= warmUp)
            render.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    std::printf("40-line receipt, %d rounds after %d warm-up rounds\n", rounds, warmUp);
    report("ESC/POS: call to last byte at printer:", toLastByte);
    report("ESC/POS: call returns (job accepted):", rasterCall);
    report("PDF: call returns (job accepted):", pdfCall);
    report("rendering to PDF only:", render);
    std::printf("ESC/POS bytes per receipt: %.0f\n", bytesPerReceipt);
    std::printf("first receipt after start (engine starts): %.1f ms\n", firstMs);
    std::printf("goal: ESC/POS call to last byte, median <= 150 ms\n");
    if (!dialogs.shown.isEmpty()) {
        std::fprintf(stderr, "printing failed: %s\n", qPrintable(dialogs.shown.front().text));
        return 1;
    }
    return 0;
}
