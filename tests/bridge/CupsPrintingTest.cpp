// Receipts, the printer list and the cash drawer against a CUPS scheduler of the test's own
// (PDF queue on cups-pdf, raw queue on a loopback socket) and the real engine.

#include "print/CupsPrinting.h"
#include "CupsTestServer.h"
#include "FakeDialogs.h"
#include "OwnFolder.h"
#include "TestPaths.h"
#include "bridge/PageBridge.h"
#include "bridge/PageSlots.h"
#include "common/BackgroundWork.h"
#include "common/Profile.h"
#include "common/Settings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <cups/cups.h>
#include <cups/raster.h>

#include <bit>
#include <memory>
#include <optional>
#include <thread>

using namespace Qt::StringLiterals;
using shopshell::CupsCashDrawerPort;
using shopshell::CupsPrinting;
using shopshell::PrintError;
using shopshell::test::CupsTestServer;
using shopshell::test::FakeDialogs;

namespace {

// Stands in for a receipt printer's network port: keeps every byte each connection sent.
class DeviceListener
{
public:
    // Each accepted connection gets its own slot in received and closed, at the index where it was
    // accepted. A test notes received.size() before it acts, and the new slot past that index is
    // the connection its job made. Listening on port 0 lets the system pick a free loopback port,
    // which port() reads back.
    DeviceListener()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // The loop drains every queued connection in one signal, because several can be
            // pending by the time the slot runs.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // The index is taken before the append and captured by value. The lists only ever
                // grow, so it keeps naming this connection's slot.
                const qsizetype index = received.size();
                received.append(QByteArray());
                closed.append(false);
                // The socket is the context object, so the connection to this lambda goes away
                // when the socket is deleted.
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket, index] { received[index] += socket->readAll(); });
                // Bytes still buffered are read before the slot is marked closed. A test that
                // waits for closed.last() therefore sees the whole job, not a partial one.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket, index] {
                    received[index] += socket->readAll();
                    closed[index] = true;
                    // deleteLater defers the deletion to the event loop, because the socket is
                    // still inside its own disconnected signal here.
                    socket->deleteLater();
                });
            }
        });
    }
    // The value is 0 when listen failed; initTestCase checks this for the drawer listener.
    quint16 port() const { return m_server.serverPort(); }

    // One entry per accepted connection, in order of arrival, with every byte that connection sent
    // appended as it came.
    QList<QByteArray> received;
    // Runs parallel to received: the entry becomes true once that peer has disconnected and its
    // last bytes were read.
    QList<bool> closed;

private:
    QTcpServer m_server;
};

// Accepts connections and never answers: content that never finishes loading.
class SilentServer
{
public:
    // Accepted sockets are only parented to the server, never read or answered. The peer holds a
    // connection that never gets a response until the server object is destroyed and takes the
    // sockets with it. stalledContentGivesUp uses this to make an image load that never finishes.
    SilentServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                socket->setParent(&m_server);
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

// A loopback web server that writes down every path asked for: images get a small PNG,
// everything else a text that would show in the receipt if it were loaded.
class RecordingWebServer
{
public:
    // The request line is taken from what the first readyRead delivers. For "GET /s.css
    // HTTP/1.1\r\n..." the part before '\r' splits into GET, /s.css and HTTP/1.1, so the path is
    // /s.css. A line with fewer than two words records an empty path.
    RecordingWebServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // Parenting keeps the socket alive after its reply and deletes it with the server.
                socket->setParent(&m_server);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray request = socket->readAll();
                    const QList<QByteArray> words = request.left(request.indexOf('\r')).split(' ');
                    const QString path =
                        words.size() > 1 ? QString::fromLatin1(words[1]) : QString();
                    // Every request is recorded before it is answered, including ones that get the
                    // fallback body, so tests can check what was asked for and not only what was
                    // used.
                    paths.append(path);
                    // The default reply is HTML carrying FRAME-OR-REQUEST-LOADED. A frame, XHR or
                    // fetch that got through would put this text into the printed receipt.
                    QByteArray type = "text/html";
                    QByteArray body = "FRAME-OR-REQUEST-LOADED";
                    // /layout.css has to be matched before the general .css branch. Otherwise it
                    // would get the STYLE-LOADED rule rather than the padding that
                    // receiptKeepsItsServersStyles measures.
                    if (path.startsWith(u"/layout.css"_s)) {
                        type = "text/css";
                        body = ".mark{padding-left:30mm}";
                    } else if (path.endsWith(u".ttf"_s)) {
                        type = "font/ttf";
                        body = "not really a font";
                    } else if (path.contains(u".png"_s)) {
                        type = "image/png";
                        body = QByteArray::fromBase64(
                            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
                            "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
                    } else if (path.endsWith(u".js"_s)) {
                        type = "text/javascript";
                        // This text reaches the receipt only if the fetched script is actually
                        // run.
                        body = "document.write('SCRIPT-LOADED');";
                    } else if (path.endsWith(u".css"_s)) {
                        type = "text/css";
                        // The ::after content shows STYLE-LOADED in the text only when the
                        // stylesheet is applied. receiptLoadsOnlyImagesStylesAndFonts expects it
                        // to be there.
                        body = "body::after{content:'STYLE-LOADED'}";
                    }
                    // Content-Length and Connection: close let the client see where the body ends.
                    // disconnectFromHost then closes only after the queued reply has been written.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                  "\r\nContent-Length: " + QByteArray::number(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString origin() const { return u"http://127.0.0.1:%1"_s.arg(m_server.serverPort()); }
    quint16 port() const { return m_server.serverPort(); }
    // Counts recorded paths that start with prefix. With the ticking page, "/receipt-" counts
    // /receipt-0.png, /receipt-1.png and so on, one per timer tick that reached the server.
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& path : paths)
            n += path.startsWith(prefix) ? 1 : 0;
        return n;
    }

    // Every requested path in arrival order, duplicates kept.
    QStringList paths;

private:
    QTcpServer m_server;
};

// A print server that holds its answer: connections from the `holdFrom`-th on (counted
// from 0) are taken and never answered; earlier ones are passed to the real scheduler's
// socket. `release()` drops the held connections, as a print server that gives up would.
class HoldingPrintServer
{
public:
    // Fronts the scheduler's local socket with a loopback TCP port. The post-increment compares
    // the number of connections accepted before this one with holdFrom. With holdFrom 1, the first
    // connection is forwarded (0 >= 1 is false) and the second and later ones are held (1 >= 1).
    HoldingPrintServer(const QString& schedulerSocket, int holdFrom)
        : m_socket(schedulerSocket), m_holdFrom(holdFrom)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* client = m_server.nextPendingConnection()) {
                client->setParent(&m_server);
                if (m_connections++ >= m_holdFrom) {
                    // A held client is kept open and only has its incoming bytes counted, so a
                    // positive heldBytes tells a test that the request has reached the hold.
                    m_held.append(client);
                    QObject::connect(client, &QTcpSocket::readyRead, client,
                                     [this, client] { heldBytes += client->readAll().size(); });
                    continue;
                }
                // The upstream socket is a child of the client, so it is deleted together with the
                // client connection.
                auto* upstream = new QLocalSocket(client);
                upstream->connectToServer(m_socket);
                // Bytes are copied in both directions as they arrive. Each lambda's context object
                // is the socket it writes to, so a copy stops once that socket is gone.
                QObject::connect(client, &QTcpSocket::readyRead, upstream,
                                 [client, upstream] { upstream->write(client->readAll()); });
                QObject::connect(upstream, &QLocalSocket::readyRead, client,
                                 [client, upstream] { client->write(upstream->readAll()); });
                // A close on either side is passed on to the other, so the CUPS client sees the
                // scheduler hang up and the scheduler sees the client leave.
                QObject::connect(client, &QTcpSocket::disconnected, upstream,
                                 &QLocalSocket::disconnectFromServer);
                QObject::connect(upstream, &QLocalSocket::disconnected, client,
                                 &QTcpSocket::disconnectFromHost);
            }
        });
    }
    // Gives host:port, the form passed to cupsSetServer to point the calling thread's CUPS client
    // at this server.
    QByteArray address() const { return "127.0.0.1:" + QByteArray::number(m_server.serverPort()); }
    // abort drops each held connection at once without a graceful close, so the waiting client
    // sees the print server give up. The sockets remain children of m_server until it is
    // destroyed.
    void release()
    {
        for (QTcpSocket* socket : std::as_const(m_held))
            socket->abort();
        m_held.clear();
    }

    // The total of bytes read from held connections. The tests' timers poll it to learn when a
    // request is being held.
    qint64 heldBytes = 0;

private:
    QTcpServer m_server;
    QString m_socket;
    int m_holdFrom;
    // Counts every connection ever accepted, forwarded or held. This count alone decides which
    // connections are held.
    int m_connections = 0;
    QList<QTcpSocket*> m_held;
};

// One receipt read back from the ESC/POS bytes this program sends.
struct DecodedReceipt
{
    // Band bits are appended in order, so rows stack top to bottom. The width comes from the band
    // width in bytes times eight.
    shopshell::MonoBitmap picture;
    // The row count of each GS v 0 band in order. Tests check each one against the band limit in
    // force.
    QList<int> bandRows;
    // The sum of every ESC d parameter in this receipt.
    int feedLines = 0;
    bool cut = false;
};
struct DecodedJob
{
    // One entry per ESC @, in the order the receipts were sent; copies show up as separate
    // entries.
    QList<DecodedReceipt> receipts;
    // True only when the bytes left at some point are exactly the drawer pulse.
    bool pulseAtEnd = false;
    // Empty on success. Otherwise it holds the first problem and its offset, and decoding stops
    // there with the receipts read so far.
    QString error;
};

// Reads ESC/POS as a receipt printer would: ESC @ starts a receipt, GS v 0 bands add rows
// (all of one width), ESC d n feeds, GS V 66 0 cuts, ESC p is the drawer pulse (last only).
DecodedJob decodeEscPos(const QByteArray& bytes)
{
    DecodedJob job;
    // QByteArray's operator[] yields char, which may be signed. The cast keeps bytes of 0x80 and
    // above from going negative before they are shifted and ORed into 16-bit values.
    const auto at = [&bytes](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    qsizetype i = 0;
    // Each branch either consumes its whole command or returns with an error, so i moves forward
    // on every pass and the loop ends.
    while (i < bytes.size()) {
        // ESC @ opens a new receipt. The next branch rejects anything before the first one, which
        // guarantees that receipts.last() exists in every later branch.
        if (bytes.mid(i, 2) == QByteArray("\x1b\x40", 2)) {
            job.receipts.append(DecodedReceipt());
            i += 2;
        } else if (job.receipts.isEmpty()) {
            job.error = u"bytes before ESC @ at %1"_s.arg(i);
            return job;
        } else if (bytes.mid(i, 4) == QByteArray("\x1d\x76\x30\x00", 4) && i + 8 <= bytes.size()) {
            const int widthBytes = at(i + 4) | at(i + 5) << 8;
            const int rows = at(i + 6) | at(i + 7) << 8;
            DecodedReceipt& receipt = job.receipts.last();
            // Width is compared only once a receipt already has rows. The first band sets the
            // width and every later band must match it.
            if (receipt.picture.height > 0 && receipt.picture.bytesPerRow() != widthBytes) {
                job.error = u"bands of different widths"_s;
                return job;
            }
            receipt.picture.width = widthBytes * 8;
            // Computed in qsizetype because two 16-bit values multiplied can exceed int. For
            // example, 65535 × 65535 is about 4.29e9.
            const qsizetype size = qsizetype(widthBytes) * rows;
            if (i + 8 + size > bytes.size()) {
                job.error = u"a band runs past the end"_s;
                return job;
            }
            receipt.picture.bits += bytes.mid(i + 8, size);
            receipt.picture.height += rows;
            receipt.bandRows.append(rows);
            i += 8 + size;
        } else if (bytes.mid(i, 2) == QByteArray("\x1b\x64", 2) && i + 3 <= bytes.size()) {
            job.receipts.last().feedLines += at(i + 2);
            i += 3;
        } else if (bytes.mid(i, 4) == QByteArray("\x1d\x56\x42\x00", 4)) {
            job.receipts.last().cut = true;
            i += 4;
        } else if (bytes.mid(i) == shopshell::kCashDrawerPulse) {
            job.pulseAtEnd = true;
            i += 5;
        } else {
            // The offset plus up to eight bytes in hex, so a failing test shows what was not
            // understood.
            job.error = u"unknown command at %1: %2"_s.arg(i).arg(
                QString::fromLatin1(bytes.mid(i, 8).toHex(' ')));
            return job;
        }
    }
    return job;
}

// Dots that differ between two pictures of one size (-1: the sizes differ).
int differingDots(const shopshell::MonoBitmap& a, const shopshell::MonoBitmap& b)
{
    // -1 is kept apart from 0 so callers check differing >= 0 before comparing with a limit.
    // Otherwise a size mismatch would pass as "few differences".
    if (a.width != b.width || a.height != b.height)
        return -1;
    int count = 0;
    // Compares dot by dot through MonoBitmap::dot, which costs width × height calls. That is fine
    // at receipt sizes.
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            count += a.dot(x, y) != b.dot(x, y) ? 1 : 0;
    return count;
}

// Counts set bits across all of bits. The tests treat this as the black-dot count, for example
// "more than 10000" for a 40-line receipt.
int blackDots(const shopshell::MonoBitmap& picture)
{
    int count = 0;
    for (char byte : picture.bits)
        count += std::popcount(static_cast<unsigned char>(byte));
    return count;
}

// set.ini beside the test program with the given [PRINT] values, removed again at the end.
// The program runs from a folder of its own, so no other set.ini is ever there.
class PrintSettingsFile
{
public:
    // When a set.ini is already there, nothing is written and the destructor removes nothing, so
    // an existing file is never overwritten or deleted. written() turns this into a test failure
    // rather than a run on someone else's settings.
    explicit PrintSettingsFile(const QMap<QString, QString>& values)
    {
        m_path = shopshell::settingsFile();
        m_existed = QFileInfo::exists(m_path);
        if (m_existed)
            return;
        // Each [PRINT] key is written on its own through profile::write.
        for (auto it = values.begin(); it != values.end(); ++it)
            shopshell::profile::write(m_path, u"PRINT"_s, it.key(), it.value());
    }
    ~PrintSettingsFile()
    {
        if (!m_existed)
            QFile::remove(m_path);
    }
    // False when a set.ini was there already (the case then fails: nothing else writes one).
    bool written() const { return !m_existed; }

private:
    QString m_path;
    bool m_existed = false;
};

// The media-supported values of a queue, for failure messages.
QString mediaSupported(const QString& queue)
{
    // Connects to whatever server and port the calling thread's CUPS client is currently set to,
    // with a 5 second limit. If it cannot connect, it returns an empty string; the result only
    // ever feeds a failure message.
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                                HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
    if (!http)
        return {};
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const QByteArray uri = "ipp://localhost/printers/" + queue.toUtf8();
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.constData());
    ipp_t* response = cupsDoRequest(http, request, "/");
    QStringList values;
    ipp_attribute_t* media = ippFindAttribute(response, "media-supported", IPP_TAG_ZERO);
    // The media && test stops the loop when the queue returned no media-supported attribute.
    for (int i = 0; media && i < ippGetCount(media); ++i)
        values.append(QString::fromUtf8(ippGetString(media, i, nullptr)));
    ippDelete(response);
    httpClose(http);
    return values.join(u' ');
}

// The layout the print control makes of receiptTexts' offsets.
shopshell::ReceiptPageLayout receiptLayout()
{
    // QMarginsF takes left, top, right, bottom: 2 mm left, 1 mm top, 3 mm right and 5 mm bottom.
    // These are the "1 + 5 mm" vertical margins the length checks add.
    shopshell::ReceiptPageLayout layout;
    layout.marginsMm = QMarginsF(2, 1, 3, 5);
    return layout;
}

// Waits at most 30 s and returns only standard output. Errors and exit codes are not looked at; a
// failed tool gives empty text, which then fails the caller's checks.
QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// What the poppler tools report about one PDF: the page count, the first page size in points and
// all the text.
struct PdfFacts
{
    int pages = 0;
    double widthPt = 0;
    double heightPt = 0;
    QString text;
};

// Fields whose pattern does not match keep 0, and the caller's checks then fail. For example,
// "Page size:      215.04 x 300.5 pts" gives a width of 215.04 and a height of 300.5.
PdfFacts pdfFacts(const QString& path)
{
    PdfFacts facts;
    const QString info = run(u"pdfinfo"_s, {path});
    const auto pages = QRegularExpression(u"Pages:\\s+(\\d+)"_s).match(info);
    const auto size = QRegularExpression(u"Page size:\\s+([\\d.]+) x ([\\d.]+) pts"_s).match(info);
    facts.pages = pages.captured(1).toInt();
    facts.widthPt = size.captured(1).toDouble();
    facts.heightPt = size.captured(2).toDouble();
    // Through PostScript some CJK glyphs come back as their compatibility forms (U+2F29
    // for 小): compare the text in its compatibility-normalised form.
    facts.text = run(u"pdftotext"_s, {path, u"-"_s}).normalized(QString::NormalizationForm_KC);
    return facts;
}

// Makes lines + 3 divs: a heading, one div per item, the total and a thanks line. At a 12px font
// the tests count 17 px per div, so 40 items give 43 × 17 = 731 px.
QString receiptHtml(int lines)
{
    QString html = u"<html><head><meta charset=\"utf-8\"></head>"
                   u"<body style=\"margin:0;font:12px sans-serif\"><div>星湖小票 No.0042</div>"_s;
    for (int i = 1; i <= lines; ++i)
        html += u"<div>商品%1 Item-%1 x1 12.50</div>"_s.arg(i);
    html += u"<div>合计 88.00</div><div>谢谢惠顾</div></body></html>"_s;
    return html;
}

// Eleven arguments in the order QPrint takes them: the printer first, copies fourth, four offsets
// at positions 4 to 7, the job name tenth and the HTML last. pageFunctionsReachThePrinters drops
// the last to get a ten-argument call and overwrites the offsets to test lenient values.
QStringList receiptTexts(const QString& printer, const QString& copies, const QString& html)
{
    return {printer, u""_s,  u""_s, copies,          u"2"_s, u"3"_s,
            u"1"_s,  u"5"_s, u""_s, u"Receipt 42"_s, html};
}

// Sorted by name and absolute. Tests empty the folder first, so after one job first() is that
// job's PDF.
QStringList pdfsIn(const QString& dir)
{
    QStringList paths;
    const QFileInfoList files = QDir(dir).entryInfoList({u"*.pdf"_s}, QDir::Files, QDir::Name);
    for (const QFileInfo& file : files)
        paths.append(file.absoluteFilePath());
    return paths;
}

// The bridge tests' loopback page server (tests/bridge/fixture_server.py).
class PageServer
{
public:
    // The fixture server prints its port as its first line of output. This waits up to 10 s for
    // that line and fails when the process does not start or the port read is not positive.
    bool start()
    {
        m_process.start(u"python3"_s,
                        {shopshell::test::sourceDir() + u"/tests/bridge/fixture_server.py"_s,
                         u"127.0.0.1"_s, shopshell::test::sourceDir() + u"/tests/bridge/pages"_s});
        if (!m_process.waitForStarted(10000))
            return false;
        QElapsedTimer timer;
        timer.start();
        // Polls in 500 ms steps, since the line may come a little after the process starts.
        while (!m_process.canReadLine() && timer.elapsed() < 10000)
            m_process.waitForReadyRead(500);
        m_port = m_process.readLine().trimmed().toInt();
        return m_port > 0;
    }
    // Kills the server and waits for it, so no page server outlives its test.
    ~PageServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString origin() const { return u"http://127.0.0.1:"_s + QString::number(m_port); }

private:
    QProcess m_process;
    int m_port = 0;
};

// The main window's part: the drawer message opens the drawer.
class DrawerHost : public shopshell::IPageHost
{
public:
    // The only origin allowedOrigins gives the page bridge, set to the page server's origin.
    QString origin;
    // The drawer port used when the drawer message arrives. Built with default settings, it goes
    // to the default printer unless [PRINT] DRAWER names another.
    CupsCashDrawerPort port;
    FakeDialogs dialogs;
    QList<int> messages;
    // Every message is recorded so the test can check exactly which were sent. Only
    // WM_PAGE_CASHBOX triggers an action.
    void handlePageMessage(int message) override
    {
        messages.append(message);
        if (message == shopshell::WM_PAGE_CASHBOX)
            shopshell::OpenCashDrawer(port, dialogs);
    }
    QStringList allowedOrigins() const override { return {origin}; }
};

// The result lives in a shared_ptr because the callback can still run after a timeout has made
// this function return. It then writes into memory that is still alive. qWaitFor keeps the event
// loop turning for up to 60 s.
QString evaluate(QWebEnginePage* page, const QString& script)
{
    auto state = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    page->runJavaScript(script, [state](const QVariant& v) {
        state->first = true;
        state->second = v;
    });
    if (!QTest::qWaitFor([&] { return state->first; }, 60000))
        return u"<timeout>"_s;
    return state->second.toString();
}

// Passing the arguments as a JSON array keeps quotes, newlines and CJK in the HTML intact.
// jsCall("QPrint", {"a", "b"}) gives show(QPrint.apply(null,["a","b"])), and the page's show()
// turns the result into texts such as "string:" or "undefined".
QString jsCall(const QString& function, const QStringList& arguments)
{
    const QByteArray json =
        QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    return u"show("_s + function + u".apply(null, "_s + QString::fromUtf8(json) + u"))"_s;
}

} // namespace

// QTest runs the private slots in declaration order, each _data slot feeding its rows to the slot
// after it. All slots share the scheduler and queues made in initTestCase.
class CupsPrintingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void printerOptionsInCupsOrder();
    void noPrintersGiveNoOptions();
    void receiptReachesPdfQueue_data();
    void receiptReachesPdfQueue();
    void emptyPrinterOrContentPrintsNothing_data();
    void emptyPrinterOrContentPrintsNothing();
    void unknownPrinterPrintsNothing_data();
    void unknownPrinterPrintsNothing();
    void cashDrawerGetsPulseOnly();
    void serverSettingIsUsed();
    void silentSchedulerTimesOut();
    void offsetsPlaceTheContent_data();
    void offsetsPlaceTheContent();
    void longReceiptStaysOnePage();
    void stalledContentGivesUp();
    void receiptReadsNoLocalFile_data();
    void receiptReadsNoLocalFile();
    void receiptLoadsOnlyImagesStylesAndFonts();
    void receiptKeepsItsServersStyles();
    void receiptHasNoWebRtc();
    void receiptStorageIsNotCarried();
    void receiptPageStopsOncePrinted();
    void receiptThatLeavesItsDocumentIsNotPrinted_data();
    void receiptThatLeavesItsDocumentIsNotPrinted();
    void escPosReceiptReachesRawQueue_data();
    void escPosReceiptReachesRawQueue();
    void printSettingsAreUsed();
    void fixedSizeDriverGetsTheSmallestFittingSize();
    void rasterDriverGetsReceiptAsLongAsItsContent();
    void printerStatesGiveTheirCause_data();
    void printerStatesGiveTheirCause();
    void reprintSendsTheLastReceiptAgain();
    void pageFunctionsReachThePrinters();
    void printServerWaitLeavesTheWindowPainting_data();
    void printServerWaitLeavesTheWindowPainting();
    void quittingEndsAPrintServerWait();

private:
    // The scheduler for the whole run. Tests that point this thread elsewhere with cupsSetServer
    // go back to it with use(), usually from a scope guard.
    std::unique_ptr<CupsTestServer> m_cups;
    // The listener behind the "drawer" queue, which is the default printer, so a pulse with no
    // DRAWER setting lands here.
    std::unique_ptr<DeviceListener> m_drawer;
    // The listener behind Receipt-Raw, a raw queue that gets ESC/POS.
    std::unique_ptr<DeviceListener> m_raw;
    // The process id in the name keeps queue names apart between runs.
    QString m_fixedQueue;
    QString m_pdfQueue;
    // Queue names as lpstat -e lists them. A printer's position in this list is the option value
    // the page sees and a position it may print to.
    QStringList m_names;
};

// Builds five queues: the PDF queue, drawer (the default), Kitchen-2, Receipt-Raw and the
// fixed-size PDF queue. The count of 5 is checked here, and later tests rely on it when they count
// options.
void CupsPrintingTest::initTestCase()
{
    m_cups = std::make_unique<CupsTestServer>();
    // QFAIL in initTestCase stops the whole run, because no slot can work without a scheduler.
    if (!m_cups->start())
        QFAIL(qPrintable(u"cannot run a CUPS scheduler here: "_s + m_cups->error()));
    m_drawer = std::make_unique<DeviceListener>();
    QVERIFY(m_drawer->port() != 0);
    m_pdfQueue = u"ShopShellPDF_%1"_s.arg(QCoreApplication::applicationPid());
    QVERIFY2(m_cups->addPdfPrinter(m_pdfQueue), qPrintable(m_cups->log()));
    QVERIFY(m_cups->addRawPrinter(u"drawer"_s, u"socket://127.0.0.1:%1"_s.arg(m_drawer->port())));
    // Never printed to; a device nobody listens on.
    QVERIFY(m_cups->addRawPrinter(u"Kitchen-2"_s, u"socket://127.0.0.1:9"_s));
    // Making drawer the default sends OpenCashDrawer's pulse to m_drawer when no DRAWER setting is
    // present.
    QVERIFY(m_cups->setDefault(u"drawer"_s));
    // The counter's receipt printer without a driver.
    m_raw = std::make_unique<DeviceListener>();
    QVERIFY(m_cups->addRawPrinter(u"Receipt-Raw"_s, u"socket://127.0.0.1:%1"_s.arg(m_raw->port())));
    // A driver with three fixed sizes and no custom size.
    m_fixedQueue = u"Fixed80_%1"_s.arg(QCoreApplication::applicationPid());
    QVERIFY2(m_cups->addPdfPrinter(m_fixedQueue, shopshell::test::sourceDir() +
                                                     u"/tests/bridge/fixtures/receipt-80mm.ppd"_s),
             qPrintable(m_cups->log()));
    bool ok = false;
    m_names = m_cups->client(u"lpstat"_s, {u"-e"_s}, &ok).split(u'\n', Qt::SkipEmptyParts);
    QVERIFY(ok);
    QCOMPARE(m_names.size(), 5);
}

// The expected text numbers options in lpstat order. If m_names[0] is drawer, it starts with
// <option value="0">drawer</option>.
void CupsPrintingTest::printerOptionsInCupsOrder()
{
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    QString expected;
    for (int i = 0; i < m_names.size(); ++i)
        expected += u"<option value=\"%1\">%2</option>"_s.arg(i).arg(m_names[i]);
    QCOMPARE(printing.GetPrinterOptions(), expected);

    // The page bridge asks from a worker thread.
    QString fromWorker;
    // The same list from a thread that is not the main one, as the page bridge's worker thread
    // would ask.
    std::thread worker([&] { fromWorker = printing.GetPrinterOptions(); });
    worker.join();
    QCOMPARE(fromWorker, expected);
}

void CupsPrintingTest::noPrintersGiveNoOptions()
{
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    {
        // While the empty scheduler is the one asked, there are no options and no default printer.
        CupsTestServer empty;
        QVERIFY2(empty.start(), qPrintable(empty.error()));
        QCOMPARE(printing.GetPrinterOptions(), QString());
        // No default printer: the drawer stays shut and the staff is told why.
        CupsCashDrawerPort port;
        shopshell::OpenCashDrawer(port, dialogs);
        QCOMPARE(dialogs.texts(), QStringList{u"钱箱未打开：没有默认打印机"_s});
    }
    // No scheduler at all: an empty list, quickly.
    cupsSetServer(QFile::encodeName(m_cups->dir() + u"/nothing-here.sock"_s).constData());
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(printing.GetPrinterOptions(), QString());
    // Five seconds is far below any answer timeout, so a missing scheduler must fail quickly
    // rather than wait.
    QVERIFY(timer.elapsed() < 5000);
    // Back on the main scheduler, the same CupsPrinting object lists all five queues again, so
    // nothing was cached from the failed calls.
    m_cups->use();
    QCOMPARE(printing.GetPrinterOptions().count(u"<option"_s), 5);
}

// Rows cover a printer given by name or by position, copies as text, and receipts from very short
// to long.
void CupsPrintingTest::receiptReachesPdfQueue_data()
{
    QTest::addColumn<bool>("byName");
    QTest::addColumn<QString>("copies");
    QTest::addColumn<int>("lines");
    QTest::newRow("by position, short") << false << u"1"_s << 1;
    QTest::newRow("by name, two copies") << true << u"2"_s << 5;
    QTest::newRow("by position, 40 lines") << false << u"1"_s << 40;
}

void CupsPrintingTest::receiptReachesPdfQueue()
{
    QFETCH(bool, byName);
    QFETCH(QString, copies);
    QFETCH(int, lines);
    const QString out = m_cups->outputDir(m_pdfQueue);
    // Old PDFs are removed so the single file counted afterwards is this job's.
    for (const QString& old : pdfsIn(out))
        QFile::remove(old);
    // By position, the printer is the queue's index in lpstat order, passed as text.
    const QString printer = byName ? m_pdfQueue : QString::number(m_names.indexOf(m_pdfQueue));
    QVERIFY(m_names.contains(m_pdfQueue));

    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    QCOMPARE(printing.PrintReceipt(receiptTexts(printer, copies, receiptHtml(lines))), QString());
    QVERIFY(dialogs.shown.isEmpty());

    // First the queue must have no jobs left in the counted state, then cups-pdf gets up to 10 s
    // to write the file.
    QTRY_VERIFY_WITH_TIMEOUT(m_cups->jobCount(m_pdfQueue, true) == 0, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(pdfsIn(out).size(), 1, 10000);
    const PdfFacts facts = pdfFacts(pdfsIn(out).first());
    QVERIFY2(facts.text.contains(u"星湖小票"_s), qPrintable(facts.text));
    QVERIFY(facts.text.contains(u"商品%1 Item-%1 x1 12.50"_s.arg(lines)));
    QVERIFY(facts.text.contains(u"合计 88.00"_s));
    QVERIFY(facts.text.contains(u"谢谢惠顾"_s));
    QCOMPARE(facts.pages, 1);
    // Paper "76": 76 mm wide (the engine rounds to 215.04 pt), upright, as long as the
    // receipt (margins 1 + 5 mm, 17 px a line) but never shorter than wide (CUPS would turn
    // it onto its side).
    QVERIFY2(qAbs(facts.widthPt - 215) < 2, qPrintable(QString::number(facts.widthPt)));
    // Worked lengths: with 1 line, contentMm = 4 × 17 × 25.4 / 96 ≈ 18.0. The paper must be at
    // least 76 mm and under max(77, 28.2), so about 76 to 77 mm. With 40 lines contentMm ≈ 193.4,
    // and the paper must fall between 199.4 and about 205.3 mm.
    const double lengthMm = facts.heightPt * 25.4 / 72;
    const double contentMm = (lines + 3) * 17 * 25.4 / 96;
    QVERIFY2(lengthMm >= 76 && lengthMm > contentMm + 6 &&
                 lengthMm < std::max(77.0, contentMm * 1.01 + 6 + 4),
             qPrintable(QString::number(lengthMm)));
    const auto job = m_cups->lastJob(m_pdfQueue);
    // The job name is the tenth receipt text, and copies arrive as the same text they were given.
    QCOMPARE(job.value(u"job-name"_s), u"Receipt 42"_s);
    QCOMPARE(job.value(u"copies"_s), copies);
    QCOMPARE(job.value(u"document-format"_s), u"application/pdf"_s);
}

void CupsPrintingTest::emptyPrinterOrContentPrintsNothing_data()
{
    QTest::addColumn<QString>("printer");
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("message");
    // With both empty, the printer message wins: an empty printer is reported before empty
    // content.
    QTest::newRow("no printer, no content") << u""_s << u""_s << u"打印机为空"_s;
    QTest::newRow("no printer") << u""_s << receiptHtml(1) << u"打印机为空"_s;
    QTest::newRow("no content") << u"0"_s << u""_s << u"打印内容为空"_s;
}

void CupsPrintingTest::emptyPrinterOrContentPrintsNothing()
{
    QFETCH(QString, printer);
    QFETCH(QString, html);
    QFETCH(QString, message);
    // An empty queue name with false counts jobs over all queues, so a job on any queue would
    // change the number.
    const int jobsBefore = m_cups->jobCount(QString(), false);
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    // Refused without an exception: PrintReceipt returns an empty string, shows one prompt
    // captioned 提示 and makes no job.
    QCOMPARE(printing.PrintReceipt(receiptTexts(printer, u"1"_s, html)), QString());
    QCOMPARE(dialogs.shown.size(), 1);
    QCOMPARE(dialogs.shown[0].text, message);
    QCOMPARE(dialogs.shown[0].caption, u"提示"_s);
    QCOMPARE(m_cups->jobCount(QString(), false), jobsBefore);
}

void CupsPrintingTest::unknownPrinterPrintsNothing_data()
{
    QTest::addColumn<QString>("printer");
    // With five queues, positions run 0 to 4, so 9 is past the end.
    QTest::newRow("position past the list") << u"9"_s;
    QTest::newRow("negative position") << u"-1"_s;
    QTest::newRow("no such name") << u"NoSuchPrinter"_s;
}

void CupsPrintingTest::unknownPrinterPrintsNothing()
{
    QFETCH(QString, printer);
    const int jobsBefore = m_cups->jobCount(QString(), false);
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    // Unlike the empty cases, an unknown printer throws PrintError, and an error dialog still
    // names the printer text as given.
    QVERIFY_THROWS_EXCEPTION(PrintError,
                             printing.PrintReceipt(receiptTexts(printer, u"1"_s, receiptHtml(1))));
    // The counter staff is told why.
    QCOMPARE(dialogs.shown.size(), 1);
    QCOMPARE(dialogs.shown[0].kind, FakeDialogs::Shown::Error);
    QCOMPARE(dialogs.shown[0].text, u"小票未打印：找不到打印机 "_s + printer);
    QCOMPARE(m_cups->jobCount(QString(), false), jobsBefore);
}

void CupsPrintingTest::cashDrawerGetsPulseOnly()
{
    // The pulse must arrive as exactly one new connection, carrying the five pulse bytes and
    // nothing else.
    const qsizetype before = m_drawer->received.size();
    CupsCashDrawerPort port;
    FakeDialogs dialogs;
    shopshell::OpenCashDrawer(port, dialogs);
    QVERIFY(dialogs.shown.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(m_drawer->received.size() > before && m_drawer->closed.last(), 30000);
    QCOMPARE(m_drawer->received.size(), before + 1);
    QCOMPARE(m_drawer->received.last().toHex(' '), QByteArray("1b 70 00 3c ff"));
    // The drawer job also has to finish on the scheduler's side, not only reach the device.
    QTRY_VERIFY_WITH_TIMEOUT(m_cups->jobCount(u"drawer"_s, true) == 0, 30000);
}

void CupsPrintingTest::serverSettingIsUsed()
{
    // set.ini beside this test program names the scheduler; this thread's print library
    // points at a socket nobody listens on.
    const QString ini = shopshell::settingsFile();
    QVERIFY2(!QFileInfo::exists(ini),
             qPrintable(ini + u" exists already in the test's own folder"_s));
    // The guard removes set.ini and restores the main scheduler even when a check fails part-way.
    const auto restore = qScopeGuard([this, ini] {
        QFile::remove(ini);
        m_cups->use();
    });
    // The thread now points where nothing listens, so the empty list below shows that only set.ini
    // can lead to the scheduler.
    cupsSetServer(QFile::encodeName(m_cups->dir() + u"/nothing-here.sock"_s).constData());
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    QCOMPARE(printing.GetPrinterOptions(), QString());

    // Written while the CupsPrinting object already exists: the next call reads the setting, with
    // no new object needed.
    shopshell::profile::write(ini, u"PRINT"_s, u"SERVER"_s, m_cups->socketPath());
    QCOMPARE(printing.GetPrinterOptions().count(u"<option"_s), 5);
    const qsizetype before = m_drawer->received.size();
    CupsCashDrawerPort port;
    // Sends the pulse through the port directly, without OpenCashDrawer, to show the port itself
    // follows SERVER.
    port.sendToDrawer(shopshell::kCashDrawerPulse);
    QTRY_VERIFY_WITH_TIMEOUT(m_drawer->received.size() > before && m_drawer->closed.last(), 30000);
    QCOMPARE(m_drawer->received.last().toHex(), QByteArray("1b70003cff"));

    // A setting that cannot name a server: no printers, and a receipt is refused.
    shopshell::profile::write(ini, u"PRINT"_s, u"SERVER"_s, u"printhost:ipp"_s);
    QCOMPARE(printing.GetPrinterOptions(), QString());
    shopshell::ReceiptJob job;
    job.printer = m_pdfQueue;
    job.data = "%PDF-";
    QVERIFY_THROWS_EXCEPTION(PrintError, shopshell::SubmitCupsReceipt(job));
}

void CupsPrintingTest::silentSchedulerTimesOut()
{
    // A scheduler that takes the connection and never answers.
    QTemporaryDir dir;
    // It listens but never reads or answers, so every CUPS exchange hangs until the client's own
    // limits end it.
    QLocalServer hung;
    QVERIFY(hung.listen(dir.filePath(u"hung.sock"_s)));
    cupsSetServer(QFile::encodeName(hung.fullServerName()).constData());
    const auto restore = qScopeGuard([this] { m_cups->use(); });

    FakeDialogs dialogs;
    // Both limits are one second, so each call below must give up well within the 5 s check.
    CupsPrinting printing(dialogs, shopshell::CupsTimeouts{1000, 1000});
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(printing.GetPrinterOptions(), QString());
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    timer.restart();
    QVERIFY_THROWS_EXCEPTION(PrintError,
                             printing.PrintReceipt(receiptTexts(u"0"_s, u"1"_s, receiptHtml(1))));
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    // The cause is the print service, not a missing printer.
    QCOMPARE(dialogs.shown.size(), 1);
    // The message blames the print service, not the printer, although the printer "0" could not be
    // looked up.
    QVERIFY2(dialogs.shown[0].text.startsWith(u"小票未打印：打印服务无响应，"_s),
             qPrintable(dialogs.shown[0].text));
    timer.restart();
    // The drawer port takes the same limits and reports with its own prefix, as the second dialog.
    CupsCashDrawerPort port(shopshell::CupsTimeouts{1000, 1000});
    shopshell::OpenCashDrawer(port, dialogs);
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(dialogs.shown.size(), 2);
    QVERIFY2(dialogs.shown[1].text.startsWith(u"钱箱未打开：打印服务无响应，"_s),
             qPrintable(dialogs.shown[1].text));

    // No scheduler at all (nothing listens): the same cause, at once.
    cupsSetServer(QFile::encodeName(dir.filePath(u"nothing.sock"_s)).constData());
    dialogs.shown.clear();
    QVERIFY_THROWS_EXCEPTION(PrintError,
                             printing.PrintReceipt(receiptTexts(u"0"_s, u"1"_s, receiptHtml(1))));
    QCOMPARE(dialogs.shown.size(), 1);
    QVERIFY2(dialogs.shown[0].text.startsWith(u"小票未打印：打印服务无响应，"_s),
             qPrintable(dialogs.shown[0].text));
}

void CupsPrintingTest::offsetsPlaceTheContent_data()
{
    // Rows decide whether the queue's facts say it turns pages shorter than wide.
    QTest::addColumn<bool>("turnsShortPages");
    QTest::newRow("queue keeps the page as it is") << false;
    QTest::newRow("queue turns short pages") << true;
}

void CupsPrintingTest::offsetsPlaceTheContent()
{
    QFETCH(bool, turnsShortPages);
    // Rendered only, without the print system: where does the first word land?
    shopshell::ReceiptRenderer renderer;
    // A one-printer list and a job sink that only stores the job let the print control run without
    // CUPS. The facts lambda makes the queue take custom sizes.
    struct OnePrinter : shopshell::IPrinterList
    {
        QStringList printerNames() override { return {u"P"_s}; }
    } printers;
    shopshell::ReceiptJob job;
    shopshell::QueueFacts customSizes;
    customSizes.customSizes = true;
    customSizes.turnsShortPages = turnsShortPages;
    shopshell::WebEnginePrintControl control(
        renderer, printers, [&job](const shopshell::ReceiptJob& made) { job = made; },
        [customSizes](const QString&) { return customSizes; });
    // The control is driven in the order a page does it: initialise with a title, set the paper,
    // choose the printer, add content, set copies, then print.
    control.PRINT_INIT(u"offsets"_s);
    control.SET_PRINT_PAGESIZE(1, 0, 0, u"76"_s);
    QVERIFY(control.SET_PRINTER_INDEX(u"0"_s));
    // The first two offsets are top and left. The checks below find the word's left edge near 20
    // mm and its top near 10 mm.
    QVERIFY(control.ADD_PRINT_HTM(u"10mm"_s, u"20mm"_s, u"RightMargin:3mm"_s, u"BottomMargin:5mm"_s,
                                  u"<body style=\"margin:0\"><div>MARK 标记</div></body>"_s));
    QVERIFY(control.SET_PRINT_COPIES(u"3"_s));
    QVERIFY(control.PRINT());
    QCOMPARE(job.printer, u"P"_s);
    QCOMPARE(job.title, u"offsets"_s);
    QCOMPARE(job.copies, 3);
    QCOMPARE(job.paperMm.width(), 76.0);
    QVERIFY(!job.escpos);
    // The media name carries the paper length with two decimals. A 22.5 mm page gives
    // Custom.76.00x22.50mm.
    QCOMPARE(job.media, "Custom.76.00x" + QByteArray::number(job.paperMm.height(), 'f', 2) + "mm");

    QTemporaryDir dir;
    const QString path = dir.filePath(u"r.pdf"_s);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(job.data);
    file.close();
    const QString boxes = run(u"pdftotext"_s, {u"-bbox"_s, path, u"-"_s});
    // pdftotext -bbox prints one box per word. The expression captures xMin, yMin and yMax of the
    // MARK word, and only the first two are checked.
    const auto word = QRegularExpression(u"xMin=\"([\\d.]+)\" yMin=\"([\\d.]+)\" xMax=\"[\\d.]+\" "
                                         u"yMax=\"([\\d.]+)\">MARK<"_s)
                          .match(boxes);
    QVERIFY2(word.hasMatch(), qPrintable(boxes));
    const double mmPerPt = 25.4 / 72;
    QVERIFY2(qAbs(word.captured(1).toDouble() * mmPerPt - 20) < 1, qPrintable(boxes));
    QVERIFY2(qAbs(word.captured(2).toDouble() * mmPerPt - 10) < 2, qPrintable(boxes));
    const PdfFacts facts = pdfFacts(path);
    QCOMPARE(facts.pages, 1);
    // One line: the paper is as long as the receipt (10 mm above, 5 mm below), or, on a
    // queue that would turn it, as long as it is wide plus a millimetre.
    const double heightMm = facts.heightPt * mmPerPt;
    // A one-line receipt is about 10 + 4.5 + 5 ≈ 19.5 mm long. On a queue that turns short pages
    // it is stretched to the width plus one millimetre instead, which is 77 mm.
    if (turnsShortPages)
        QVERIFY2(qAbs(heightMm - 77) < 1, qPrintable(QString::number(heightMm)));
    else
        QVERIFY2(heightMm > 15 && heightMm < 30, qPrintable(QString::number(heightMm)));
}

// Renders without a printer and reads the paper size back through the out-parameter. The loop
// shows both lengths fit on one page.
void CupsPrintingTest::longReceiptStaysOnePage()
{
    shopshell::ReceiptRenderer renderer;
    shopshell::ReceiptPageLayout layout;
    layout.marginsMm = QMarginsF(2, 1, 3, 5);
    QSizeF paper;
    QTemporaryDir dir;
    const QString path = dir.filePath(u"long.pdf"_s);
    QList<double> lengthsMm;
    for (int lines : {40, 200}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(renderer.render(receiptHtml(lines), layout, &paper));
        file.close();
        const PdfFacts facts = pdfFacts(path);
        QVERIFY2(
            facts.pages == 1,
            qPrintable(
                u"%1 lines: %2 pages of %3 pt"_s.arg(lines).arg(facts.pages).arg(facts.heightPt)));
        QVERIFY(facts.text.contains(u"谢谢惠顾"_s));
        QVERIFY(facts.text.contains(u"商品%1 "_s.arg(lines)));
        QCOMPARE(paper.width(), 76.0);
        QVERIFY(qAbs(facts.heightPt * 25.4 / 72 - paper.height()) < 1);
        lengthsMm.append(paper.height());
    }
    // The paper follows the receipt: 17 px a line, 1 + 5 mm margins, a little to spare.
    const double perLineMm = 17 * 25.4 / 96;
    // For 200 lines: contentMm = 203 × 17 × 25.4 / 96 ≈ 913.1, so the paper must be between 919.1
    // and about 932.2 mm.
    for (int i : {0, 1}) {
        const int lines = i == 0 ? 40 : 200;
        const double contentMm = (lines + 3) * perLineMm;
        QVERIFY2(lengthsMm[i] > contentMm + 6 && lengthsMm[i] < contentMm * 1.01 + 6 + 4,
                 qPrintable(QString::number(lengthsMm[i])));
    }
}

void CupsPrintingTest::stalledContentGivesUp()
{
    SilentServer silent;
    // A 1500 ms limit. The image from the silent server never finishes loading, so render has to
    // throw within 10 s.
    shopshell::ReceiptRenderer renderer(1500);
    shopshell::ReceiptPageLayout layout;
    QElapsedTimer timer;
    timer.start();
    QVERIFY_THROWS_EXCEPTION(
        PrintError,
        renderer.render(u"<img src=\"http://127.0.0.1:%1/logo.png\">收据"_s.arg(silent.port()),
                        layout, nullptr));
    QVERIFY(timer.elapsed() < 10000);
    // The renderer starts afresh for the next receipt (with time for a loaded machine).
    renderer.setTimeout(20000);
    // Turning an exception into QFAIL puts its message into the test report.
    try {
        QVERIFY(!renderer.render(receiptHtml(2), layout, nullptr).isEmpty());
    } catch (const PrintError& error) {
        QFAIL(error.what());
    }
}

void CupsPrintingTest::receiptReadsNoLocalFile_data()
{
    // Large rows pad the HTML with a comment of 1600 × 1024 characters before the receipt body.
    QTest::addColumn<bool>("large");
    QTest::addColumn<QString>("body");
    // The engine's addresses carry at most 2 MB; receipts beyond that size used to be
    // rendered from a local file, whose content may read other local files.
    const QString readByScript =
        u"<div id=\"out\">NOT-RUN</div><script>var o = document.getElementById('out');"
        u"try { var x = new XMLHttpRequest(); x.open('GET', 'FILE', false); x.send();"
        u"o.textContent = 'READ ' + x.responseText; } catch (e) { o.textContent = 'SCRIPT-RAN'; }"
        u"</script>"_s;
    const QString frame =
        u"<iframe src=\"FILE\" style=\"width:250px;height:80px;border:0\"></iframe>"_s;
    const QString scriptFile = u"<script src=\"FILE.js\"></script>"_s;
    const QString styleFile = u"<link rel=\"stylesheet\" href=\"FILE.css\">"_s;
    QTest::newRow("large, script reads a file") << true << readByScript;
    QTest::newRow("large, file frame") << true << frame;
    QTest::newRow("large, file script") << true << scriptFile;
    QTest::newRow("large, file style") << true << styleFile;
    QTest::newRow("small, script reads a file") << false << readByScript;
    QTest::newRow("small, file frame") << false << frame;
}

void CupsPrintingTest::receiptReadsNoLocalFile()
{
    QFETCH(bool, large);
    QFETCH(QString, body);
    // A local file with a secret in it, and a script and a style that would print it.
    QTemporaryDir dir;
    const QString secretPath = dir.filePath(u"set.ini"_s);
    // Returns false unless the file opened and every byte was written, so a short write fails the
    // setup check.
    const auto writeFile = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    QVERIFY(writeFile(secretPath, "[ICSET]\nIC_ICPWD=SECRET-CARD-PASSWORD\n"));
    QVERIFY(writeFile(secretPath + u".js"_s, "document.write('SECRET-CARD-PASSWORD');"));
    QVERIFY(writeFile(secretPath + u".css"_s, "body::after{content:'SECRET-CARD-PASSWORD'}"));
    body.replace(u"FILE"_s, QUrl::fromLocalFile(secretPath).toString());

    QString html = u"<html><head><meta charset=\"utf-8\"></head><body style=\"margin:0\">"_s;
    // The padding is an HTML comment, so it makes the input larger without showing in the printed
    // text.
    if (large)
        html += u"<!-- "_s + QString(1600 * 1024, u'p') + u" -->"_s;
    html += u"<div>RECEIPT-SHOWN</div>"_s + body + u"<div>谢谢惠顾</div></body></html>"_s;

    shopshell::ReceiptRenderer renderer;
    shopshell::ReceiptPageLayout layout;
    QFile pdf(dir.filePath(u"r.pdf"_s));
    QVERIFY(pdf.open(QIODevice::WriteOnly));
    pdf.write(renderer.render(html, layout, nullptr));
    pdf.close();
    // The text must show the receipt and contain no SECRET. NOT-RUN must be gone as well, which
    // proves scripts ran, so the missing secret is not just scripts being switched off.
    const QString text = pdfFacts(pdf.fileName()).text;
    QVERIFY2(text.contains(u"RECEIPT-SHOWN"_s) && text.contains(u"谢谢惠顾"_s), qPrintable(text));
    QVERIFY2(!text.contains(u"SECRET"_s), qPrintable(text));
    QVERIFY2(!text.contains(u"NOT-RUN"_s), qPrintable(text)); // the receipt's scripts do run
}

void CupsPrintingTest::receiptLoadsOnlyImagesStylesAndFonts()
{
    RecordingWebServer web;
    const QString origin = web.origin();
    // %1 is the recording server's origin and %2 its port for the WebSocket. The data: image never
    // reaches the server, and the style, font and image should be the only requests that do.
    const QString html =
        u"<html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"%1/s.css\">"
        u"<style>@font-face{font-family:RemoteFont;src:url(%1/f.ttf)}</style>"
        u"<script src=\"%1/s.js\"></script></head><body style=\"margin:0\">"
        u"<img src=\"%1/logo.png\" width=\"40\" height=\"40\">"
        u"<img "
        u"src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
        u"+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\" width=\"10\" height=\"10\">"
        u"<div style=\"font-family:RemoteFont\">FONT-USED</div>"
        u"<iframe src=\"%1/frame.html\"></iframe><div id=\"xhr\"></div><div id=\"fns\"></div>"
        u"<script>"
        u"try { var x = new XMLHttpRequest(); x.open('GET', '%1/data.txt', false); x.send();"
        u"document.getElementById('xhr').textContent = x.responseText; } catch (e) {}"
        u"try { fetch('%1/fetched.txt'); } catch (e) {}"
        u"try { new WebSocket('ws://127.0.0.1:%2/socket'); } catch (e) {}"
        u"document.getElementById('fns').textContent = typeof QPrint === 'undefined' && "
        u"typeof GetPrinter === 'undefined' ? 'NO-PAGE-FUNCTIONS' : 'PAGE-FUNCTIONS';"
        u"</script><div>RECEIPT-SHOWN</div></body></html>"_s.arg(origin)
            .arg(web.port());
    shopshell::ReceiptRenderer renderer;
    shopshell::ReceiptPageLayout layout;
    QTemporaryDir dir;
    QFile pdf(dir.filePath(u"r.pdf"_s));
    QVERIFY(pdf.open(QIODevice::WriteOnly));
    pdf.write(renderer.render(html, layout, nullptr));
    pdf.close();
    const QString text = pdfFacts(pdf.fileName()).text;
    // The stylesheet applied and no page functions are visible. Neither the fetched script nor the
    // frame, XHR or fetch content reached the receipt.
    QVERIFY2(text.contains(u"RECEIPT-SHOWN"_s), qPrintable(text));
    QVERIFY2(text.contains(u"STYLE-LOADED"_s), qPrintable(text));
    QVERIFY2(text.contains(u"NO-PAGE-FUNCTIONS"_s), qPrintable(text));
    QVERIFY2(!text.contains(u"SCRIPT-LOADED"_s), qPrintable(text));
    QVERIFY2(!text.contains(u"FRAME-OR-REQUEST-LOADED"_s), qPrintable(text));
    // A sentinel image after everything else: what was asked for had reached the server.
    QVERIFY(!renderer.render(u"<img src=\"%1/sentinel.png\">"_s.arg(origin), layout, nullptr)
                 .isEmpty());
    QTRY_VERIFY(web.paths.contains(u"/sentinel.png"_s));
    QStringList asked = web.paths;
    asked.removeAll(u"/sentinel.png"_s);
    // Sorted because the order of the three fetches is not fixed. No request for s.js, frame.html,
    // data.txt, fetched.txt or /socket may appear.
    asked.sort();
    QCOMPARE(asked, (QStringList{u"/f.ttf"_s, u"/logo.png"_s, u"/s.css"_s}));
}

// A receipt styled by the page's server keeps its look: the server's stylesheet moves the
// mark 30 mm to the right.
void CupsPrintingTest::receiptKeepsItsServersStyles()
{
    RecordingWebServer web;
    QTemporaryDir dir;
    shopshell::ReceiptRenderer renderer;
    QList<double> positions;
    // Renders the same mark without and with the server's stylesheet on the default layout,
    // measuring the mark's left edge each time.
    for (bool styled : {false, true}) {
        const QString html =
            u"<html><head><meta charset=\"utf-8\">%1</head><body style=\"margin:0\">"
            u"<div class=\"mark\">MARK 标记</div></body></html>"_s.arg(
                styled ? u"<link rel=\"stylesheet\" href=\"%1/layout.css\">"_s.arg(web.origin())
                       : QString());
        const QString path = dir.filePath(u"r.pdf"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(renderer.render(html, shopshell::ReceiptPageLayout{}, nullptr));
        file.close();
        const QString boxes = run(u"pdftotext"_s, {u"-bbox"_s, path, u"-"_s});
        // Only xMin is captured; converted from points to millimetres it gives the mark's left
        // edge.
        const auto word = QRegularExpression(u"xMin=\"([\\d.]+)\"[^>]*>MARK<"_s).match(boxes);
        QVERIFY2(word.hasMatch(), qPrintable(boxes));
        positions.append(word.captured(1).toDouble() * 25.4 / 72);
    }
    // Unstyled, the mark sits within 3 mm of the edge. Styled, the 30 mm padding must move it to
    // within 2 mm of 30.
    QVERIFY2(positions[0] < 3 && qAbs(positions[1] - 30) < 2,
             qPrintable(u"%1 mm, %2 mm"_s.arg(positions[0]).arg(positions[1])));
    // Exactly one request for the stylesheet, made by the styled render alone.
    QCOMPARE(web.count(u"/layout.css"_s), 1);
}

// A receipt cannot reach the network through WebRTC: the STUN request that a page of an
// ordinary profile sends to a loopback port never comes from a receipt, from its own
// document or from a frame it makes.
void CupsPrintingTest::receiptHasNoWebRtc()
{
    // A loopback UDP socket stands in for a STUN server. Every datagram that reaches it counts as
    // an escape through WebRTC.
    QUdpSocket stun;
    QVERIFY(stun.bind(QHostAddress::LocalHost, 0));
    int packets = 0;
    QObject::connect(&stun, &QUdpSocket::readyRead, [&] {
        while (stun.hasPendingDatagrams()) {
            stun.receiveDatagram();
            ++packets;
        }
    });
    // tryRtc is tried in four places: the main window, an iframe made by script, the same iframe
    // reached through frames[0], and an iframe written in markup reached through frames[1]. Each
    // place prints RTC-OPEN or RTC-NONE with its name.
    const QString script =
        u"<script>function tryRtc(w, name) {"
        u"  var out = document.createElement('div'); document.body.appendChild(out);"
        u"  try { var pc = new w.RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.1:%1'}]});"
        u"    pc.createDataChannel('x');"
        u"    pc.createOffer().then(function (o) { return pc.setLocalDescription(o); });"
        u"    window.keep = (window.keep || []).concat([pc]);"
        u"    out.textContent = 'RTC-OPEN-' + name;"
        u"  } catch (e) { out.textContent = 'RTC-NONE-' + name; } }"
        u"tryRtc(window, 'MAIN');"
        u"var f = document.createElement('iframe'); document.body.appendChild(f);"
        u"tryRtc(f.contentWindow, 'FRAME');"
        u"tryRtc(frames[0], 'INDEX');"
        u"</script><iframe></iframe><script>tryRtc(frames[1], 'MARKUP');</script>"_s.arg(
            stun.localPort());
    const QString html = u"<html><head><meta charset=\"utf-8\"></head><body>"_s + script +
                         u"<div>RECEIPT-SHOWN</div></body></html>"_s;

    // The check sees a STUN request where WebRTC is there.
    {
        QWebEngineProfile plain;
        QWebEnginePage page(&plain);
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.setHtml(html, QUrl(u"http://127.0.0.1/"_s));
        QVERIFY(loaded.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(packets > 0, 30000);
    }
    // The count is cleared so that only packets caused by the receipt are counted.
    packets = 0;

    shopshell::ReceiptRenderer renderer;
    QTemporaryDir dir;
    QFile pdf(dir.filePath(u"r.pdf"_s));
    QVERIFY(pdf.open(QIODevice::WriteOnly));
    pdf.write(renderer.render(html, shopshell::ReceiptPageLayout{}, nullptr));
    pdf.close();
    const QString text = pdfFacts(pdf.fileName()).text;
    for (const QString& where : {u"MAIN"_s, u"FRAME"_s, u"INDEX"_s, u"MARKUP"_s})
        QVERIFY2(text.contains(u"RTC-NONE-"_s + where), qPrintable(text));
    QVERIFY2(!text.contains(u"RTC-OPEN"_s), qPrintable(text));
    // Delivers any datagram already queued to the counter before zero is asserted.
    QCoreApplication::processEvents();
    QCOMPARE(packets, 0);
}

// What one receipt stores is not there for the next one.
void CupsPrintingTest::receiptStorageIsNotCarried()
{
    shopshell::ReceiptRenderer renderer;
    // The first receipt writes the same secret to localStorage, sessionStorage and IndexedDB. The
    // second reads back the first two, and both must be null.
    const QString first = u"<html><body><script>"
                          u"localStorage.setItem('k', 'SECRET-OF-THE-FIRST');"
                          u"sessionStorage.setItem('k', 'SECRET-OF-THE-FIRST');"
                          u"var r = indexedDB.open('db', 1); r.onupgradeneeded = function () {"
                          u"  r.result.createObjectStore('s').put('SECRET-OF-THE-FIRST', 'k'); };"
                          u"</script>first</body></html>"_s;
    QVERIFY(!renderer.render(first, shopshell::ReceiptPageLayout{}, nullptr).isEmpty());
    const QString second = u"<html><body><div id=\"out\">WAITING</div><script>"
                           u"var out = document.getElementById('out');"
                           u"out.textContent = 'LOCAL:' + localStorage.getItem('k') + ' SESSION:' +"
                           u"  sessionStorage.getItem('k');"
                           u"</script></body></html>"_s;
    QTemporaryDir dir;
    QFile pdf(dir.filePath(u"r.pdf"_s));
    QVERIFY(pdf.open(QIODevice::WriteOnly));
    pdf.write(renderer.render(second, shopshell::ReceiptPageLayout{}, nullptr));
    pdf.close();
    const QString text = pdfFacts(pdf.fileName()).text;
    QVERIFY2(text.contains(u"LOCAL:null SESSION:null"_s), qPrintable(text));
    QVERIFY2(!text.contains(u"SECRET"_s), qPrintable(text));
}

// A receipt's timers stop once it is printed: a second page running the same timer from
// then on ticks three times, the printed receipt at most once more (a request on its way).
void CupsPrintingTest::receiptPageStopsOncePrinted()
{
    RecordingWebServer web;
    // Each page asks for a new image every 50 ms, named with its prefix and a counter, so the
    // server's count is a tick count.
    const auto ticking = [&web](const QString& name) {
        return u"<html><body>ticking<script>var n = 0; setInterval(function () {"
               u"new Image().src = '%1/%2-' + (n++) + '.png'; }, 50);</script></body></html>"_s.arg(
                   web.origin(), name);
    };
    shopshell::ReceiptRenderer renderer;
    QVERIFY(
        !renderer.render(ticking(u"receipt"_s), shopshell::ReceiptPageLayout{}, nullptr).isEmpty());
    // The tick count when render returned. After that, only one more request, one already on its
    // way, is allowed.
    const int atPrint = web.count(u"/receipt-"_s);

    QWebEngineProfile plain;
    QWebEnginePage sentinel(&plain);
    sentinel.setHtml(ticking(u"sentinel"_s), QUrl(web.origin() + u"/"_s));
    // Three sentinel ticks take at least about 150 ms. If the receipt page were still running, it
    // would have ticked about as often in that time.
    QTRY_VERIFY_WITH_TIMEOUT(web.count(u"/sentinel-"_s) >= 3, 30000);
    QVERIFY2(
        web.count(u"/receipt-"_s) <= atPrint + 1,
        qPrintable(u"%1 ticks at print, %2 later"_s.arg(atPrint).arg(web.count(u"/receipt-"_s))));
}

void CupsPrintingTest::receiptThatLeavesItsDocumentIsNotPrinted_data()
{
    QTest::addColumn<QString>("html");
    // Four ways a page leaves its document: a meta refresh to port 9, navigation by script, reload
    // and a form post.
    QTest::newRow("meta refresh")
        << u"<html><head><meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.1:9/x\">"
           u"</head><body>合计 88.00</body></html>"_s;
    QTest::newRow("script goes elsewhere")
        << u"<html><body>合计 88.00<script>location.href = 'about:blank';</script></body></html>"_s;
    QTest::newRow("reload") << u"<html><body>合计 88.00<script>location.reload();</script>"
                               u"</body></html>"_s;
    QTest::newRow("form sent")
        << u"<html><body><form id=\"f\" action=\"http://127.0.0.1:9/post\" method=\"post\">"
           u"</form>合计 88.00<script>document.getElementById('f').submit();</script>"
           u"</body></html>"_s;
}

// A receipt whose page leaves its document before it is printed would print whatever came
// instead (a blank page): it is not printed, and the staff is told.
void CupsPrintingTest::receiptThatLeavesItsDocumentIsNotPrinted()
{
    QFETCH(QString, html);
    const int jobsBefore = m_cups->jobCount(QString(), false);
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    // Leaving is caught before printing: a PrintError, one error dialog with the fixed message,
    // and no job on any queue.
    QVERIFY_THROWS_EXCEPTION(PrintError,
                             printing.PrintReceipt(receiptTexts(m_pdfQueue, u"1"_s, html)));
    QCOMPARE(dialogs.shown.size(), 1);
    QCOMPARE(dialogs.shown[0].kind, FakeDialogs::Shown::Error);
    QCOMPARE(dialogs.shown[0].text,
             u"小票未打印：小票页面在打印前离开了小票内容（页面跳转或刷新）"_s);
    QCOMPARE(m_cups->jobCount(QString(), false), jobsBefore);
}

void CupsPrintingTest::escPosReceiptReachesRawQueue_data()
{
    QTest::addColumn<QString>("copies");
    QTest::newRow("one copy") << u"1"_s;
    QTest::newRow("two copies") << u"2"_s;
}

// A raw queue gets the receipt as ESC/POS raster 576 dots wide, in bands of at most 256
// rows, each copy ending with a cut; read back, it is the rendered receipt.
void CupsPrintingTest::escPosReceiptReachesRawQueue()
{
    QFETCH(QString, copies);
    const QString html = receiptHtml(40);
    const qsizetype before = m_raw->received.size();
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    QCOMPARE(printing.PrintReceipt(receiptTexts(u"Receipt-Raw"_s, copies, html)), QString());
    QVERIFY(dialogs.shown.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(m_raw->received.size() > before && m_raw->closed.last(), 60000);
    const QByteArray bytes = m_raw->received.last();
    const auto job = m_cups->lastJob(u"Receipt-Raw"_s);
    // The raw queue receives the bytes as vnd.cups-raw, so what the listener got is exactly what
    // CupsPrinting sent.
    QCOMPARE(job.value(u"document-format"_s), u"application/vnd.cups-raw"_s);
    QCOMPARE(job.value(u"job-name"_s), u"Receipt 42"_s);

    const DecodedJob decoded = decodeEscPos(bytes);
    QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
    // One ESC @ receipt per copy, and with no settings there is no drawer pulse at the end.
    QCOMPARE(decoded.receipts.size(), copies.toInt());
    QVERIFY(!decoded.pulseAtEnd);

    // The rendering the receipt was made from.
    shopshell::ReceiptRenderer renderer;
    // The reference picture comes from rasterising the same HTML at 576 dots with the layout that
    // receiptTexts' offsets produce.
    const shopshell::MonoBitmap expected =
        shopshell::RasterizeReceipt(renderer.render(html, receiptLayout(), nullptr), 576, 5);
    for (const DecodedReceipt& receipt : decoded.receipts) {
        QCOMPARE(receipt.picture.width, 576);
        // A 40-line receipt is far taller than one 256-row band, so more than one band is
        // expected.
        QVERIFY(receipt.bandRows.size() > 1);
        for (int rows : receipt.bandRows)
            QVERIFY(rows >= 1 && rows <= 256);
        QVERIFY(receipt.cut);
        QCOMPARE(receipt.feedLines, 0);
        QVERIFY(blackDots(receipt.picture) > 10000);
        // As long as its content: 43 lines of 17 px and the 1 + 5 mm margins at 576 dots
        // for 76 mm, no blank tail.
        const double dotsPerMm = 576 / 76.0;
        const double contentMm = 43 * 17 * 25.4 / 96;
        QVERIFY2(receipt.picture.height > (contentMm - 4) * dotsPerMm &&
                     receipt.picture.height < (contentMm + 6 + 2) * dotsPerMm,
                 qPrintable(QString::number(receipt.picture.height)));
        const int differing = differingDots(receipt.picture, expected);
        // Up to 1% of the reference's black dots may differ, and different sizes (-1) fail.
        QVERIFY2(differing >= 0 && differing <= blackDots(expected) / 100,
                 qPrintable(u"%1 dots differ (%2 x %3 against %4 x %5)"_s.arg(differing)
                                .arg(receipt.picture.width)
                                .arg(receipt.picture.height)
                                .arg(expected.width)
                                .arg(expected.height)));
    }
}

// [PRINT] settings: a driver queue named in ESCPOS gets ESC/POS with the dots, bands, feed
// and cut set there and the drawer pulse after the copies; DRAWER sends OpenCashBox's pulse
// to that queue rather than the default printer.
void CupsPrintingTest::printSettingsAreUsed()
{
    DeviceListener device;
    const QString queue = u"EscDriver_%1"_s.arg(QCoreApplication::applicationPid());
    // A queue with a PDF driver whose device is this test's listener, so only the ESCPOS setting
    // can make it receive ESC/POS.
    QVERIFY(m_cups->addPrinter(queue, u"socket://127.0.0.1:%1"_s.arg(device.port()),
                               u"/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"_s));
    const auto removeQueue = qScopeGuard([&] { m_cups->client(u"lpadmin"_s, {u"-x"_s, queue}); });
    // The ESCPOS value is a comma-and-space separated list that names the queue in lower case.
    // Even so, the queue must get ESC/POS, so the match ignores case and spacing.
    PrintSettingsFile ini({{u"ESCPOS"_s, u"Other, "_s + queue.toLower()},
                           {u"DOTS"_s, u"384"_s},
                           {u"BAND"_s, u"64"_s},
                           {u"FEED"_s, u"3"_s},
                           {u"CUT"_s, u"0"_s},
                           {u"DRAWERAFTER"_s, u"1"_s},
                           {u"DRAWER"_s, queue}});
    QVERIFY2(ini.written(), "set.ini exists already in the test's own folder");
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    QCOMPARE(printing.PrintReceipt(receiptTexts(queue, u"2"_s, receiptHtml(10))), QString());
    QVERIFY(dialogs.shown.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!device.received.isEmpty() && device.closed.last(), 60000);
    const DecodedJob decoded = decodeEscPos(device.received.last());
    QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
    // Two copies, each 384 dots wide, in bands of at most 64 rows, with 3 feed lines and no cut.
    // The pulse comes once, after the last copy.
    QCOMPARE(decoded.receipts.size(), 2);
    QVERIFY(decoded.pulseAtEnd);
    for (const DecodedReceipt& receipt : decoded.receipts) {
        QCOMPARE(receipt.picture.width, 384);
        for (int rows : receipt.bandRows)
            QVERIFY(rows <= 64);
        QCOMPARE(receipt.feedLines, 3);
        QVERIFY(!receipt.cut);
    }

    // With DRAWER set, OpenCashDrawer's pulse becomes a second connection to this device and
    // nothing reaches the default printer's listener.
    const qsizetype drawerBefore = m_drawer->received.size();
    CupsCashDrawerPort port;
    shopshell::OpenCashDrawer(port, dialogs);
    QVERIFY(dialogs.shown.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(device.received.size() == 2 && device.closed.last(), 30000);
    QCOMPARE(device.received.last(), shopshell::kCashDrawerPulse);
    QCOMPARE(m_drawer->received.size(), drawerBefore);
}

// A driver with 80x100, 80x200 and 80x3276 mm and no custom size: a receipt of about
// 150 mm goes on 80x200.
void CupsPrintingTest::fixedSizeDriverGetsTheSmallestFittingSize()
{
    const QString out = m_cups->outputDir(m_fixedQueue);
    for (const QString& old : pdfsIn(out))
        QFile::remove(old);
    // The queue's facts as read from CUPS: a driver queue, no custom sizes and exactly three fixed
    // sizes.
    shopshell::QueueFacts facts = shopshell::QueryCupsQueue(m_fixedQueue);
    QStringList sizes;
    for (const shopshell::PaperSize& size : facts.sizes)
        sizes.append(u"%1 %2x%3"_s.arg(size.name).arg(size.widthMm).arg(size.lengthMm));
    QVERIFY(!facts.raw);
    QVERIFY2(!facts.customSizes, qPrintable(mediaSupported(m_fixedQueue)));
    QCOMPARE(facts.sizes.size(), 3);
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    // 30 lines and the margins: about 148 mm.
    QCOMPARE(printing.PrintReceipt(receiptTexts(m_fixedQueue, u"1"_s, receiptHtml(30))), QString());
    QVERIFY(dialogs.shown.isEmpty());
    const auto job = m_cups->lastJob(m_fixedQueue);
    QVERIFY2(job.value(u"media"_s).contains(u"80x200mm"_s), qPrintable(job.value(u"media"_s)));
    QTRY_VERIFY_WITH_TIMEOUT(m_cups->jobCount(m_fixedQueue, true) == 0, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(pdfsIn(out).size(), 1, 10000);
    const PdfFacts pdf = pdfFacts(pdfsIn(out).first());
    QCOMPARE(pdf.pages, 1);
    // The PDF cups-pdf wrote must measure 80 by 200 mm within a millimetre.
    QVERIFY2(qAbs(pdf.widthPt * 25.4 / 72 - 80) < 1 && qAbs(pdf.heightPt * 25.4 / 72 - 200) < 1,
             qPrintable(u"%1 x %2 pt"_s.arg(pdf.widthPt).arg(pdf.heightPt)));
    QVERIFY(pdf.text.contains(u"谢谢惠顾"_s));
}

// A raster driver that takes custom sizes (CUPS turns the PDF into raster for it): a short
// receipt goes on paper as long as the receipt, and reaches the driver upright, 76 mm wide
// with its first line at the top left.
void CupsPrintingTest::rasterDriverGetsReceiptAsLongAsItsContent()
{
    const QString queue = u"Raster80_%1"_s.arg(QCoreApplication::applicationPid());
    // A capture queue keeps whatever the filters produce, here CUPS raster, because the PPD takes
    // raster.
    QVERIFY2(m_cups->addCapturePrinter(queue, shopshell::test::sourceDir() +
                                                  u"/tests/bridge/fixtures/receipt-raster.ppd"_s),
             qPrintable(m_cups->log()));
    const auto removeQueue = qScopeGuard([&] { m_cups->client(u"lpadmin"_s, {u"-x"_s, queue}); });
    // The checks need a driver that takes custom sizes, is not raw and does not turn short pages.
    const shopshell::QueueFacts facts = shopshell::QueryCupsQueue(queue);
    QVERIFY2(facts.customSizes && !facts.raw && !facts.turnsShortPages,
             qPrintable(mediaSupported(queue)));
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    QCOMPARE(printing.PrintReceipt(receiptTexts(queue, u"1"_s, receiptHtml(1))), QString());
    QVERIFY(dialogs.shown.isEmpty());
    // The device keeps each job as "job-<id>" once it has it whole.
    const QDir out(m_cups->outputDir(queue));
    // Only names matching job-<digits> exactly count, so the test reads a file only once the
    // device has it whole.
    const auto kept = [&out] {
        return out.entryList({u"job-*"_s}, QDir::Files).filter(QRegularExpression(u"^job-\\d+$"_s));
    };
    QTRY_VERIFY_WITH_TIMEOUT(!kept().isEmpty(), 60000);
    QFile file(out.filePath(kept().first()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    cups_raster_t* raster = cupsRasterOpen(file.handle(), CUPS_RASTER_READ);
    QVERIFY(raster);
    const auto closeRaster = qScopeGuard([raster] { cupsRasterClose(raster); });
    cups_page_header2_t header{};
    QVERIFY2(cupsRasterReadHeader2(raster, &header), qPrintable(m_cups->log()));
    // Dots per millimetre come from the header's horizontal resolution, which converts the
    // expected millimetres into dot limits.
    const double dotsPerMm = header.HWResolution[0] / 25.4;
    const QString page = u"%1 x %2 pt, %3 x %4 dots"_s.arg(header.PageSize[0])
                             .arg(header.PageSize[1])
                             .arg(header.cupsWidth)
                             .arg(header.cupsHeight);
    // Four lines of 17 px and the margins (1 mm above, 5 mm below): about 24 mm.
    const double contentMm = 4 * 17 * 25.4 / 96;
    const double lengthMm = header.PageSize[1] * 25.4 / 72;
    QVERIFY2(qAbs(header.PageSize[0] * 25.4 / 72 - 76) < 1, qPrintable(page));
    QVERIFY2(lengthMm > contentMm + 5 && lengthMm < contentMm + 6 + 8, qPrintable(page));
    QVERIFY2(qAbs(header.cupsWidth - 76 * dotsPerMm) < 3, qPrintable(page));
    // Upright: the first black dot is near the top (1 mm) and near the left (2 mm).
    QByteArray row(qsizetype(header.cupsBytesPerLine), '\0');
    int firstRow = -1;
    int leftmost = int(header.cupsWidth);
    // Bits run from the most significant first (0x80 >> x % 8). leftmost only shrinks, so each row
    // is scanned only left of the best so far. The first row with any dot sets firstRow, because
    // leftmost starts at the full width.
    for (unsigned y = 0; y < header.cupsHeight; ++y) {
        QCOMPARE(cupsRasterReadPixels(raster, reinterpret_cast<unsigned char*>(row.data()),
                                      header.cupsBytesPerLine),
                 header.cupsBytesPerLine);
        for (int x = 0; x < leftmost; ++x) {
            if (row[x / 8] & (0x80 >> (x % 8))) {
                leftmost = x;
                if (firstRow < 0)
                    firstRow = int(y);
                break;
            }
        }
    }
    // The first black row must be within 4 mm of the top and the leftmost dot between 1 and 4 mm
    // from the left. That means upright, honouring the 1 mm top and 2 mm left margins.
    QVERIFY2(firstRow >= 0 && firstRow < 4 * dotsPerMm,
             qPrintable(page + u", first black row %1"_s.arg(firstRow)));
    QVERIFY2(leftmost >= 1 * dotsPerMm && leftmost < 4 * dotsPerMm,
             qPrintable(page + u", leftmost black dot %1"_s.arg(leftmost)));
}

void CupsPrintingTest::printerStatesGiveTheirCause_data()
{
    // Each row gives the reasons the fake device reports, the code it exits with and the expected
    // end of the message. Exit 4 is the CUPS backend code that stops the printer, and exit 1
    // reports a failed job.
    QTest::addColumn<QStringList>("reasons");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("shown");
    QTest::newRow("out of paper") << QStringList{u"media-empty-error"_s} << 4
                                  << u"已停止：打印机缺纸"_s;
    QTest::newRow("cover open") << QStringList{u"door-open-report"_s} << 4
                                << u"已停止：打印机盖未关好"_s;
    // CUPS clears offline-report once the backend has ended: seen while the job was on.
    QTest::newRow("offline") << QStringList{u"offline-report"_s} << 4 << u"已停止：打印机离线"_s;
    QTest::newRow("paper jam, warning")
        << QStringList{u"media-jam-warning"_s} << 4 << u"已停止：打印机卡纸"_s;
    QTest::newRow("stopped") << QStringList{} << 4 << u"已停止"_s;
    QTest::newRow("aborted") << QStringList{u"media-empty-error"_s} << 1
                             << u"中止了打印任务：打印机缺纸"_s;
}

// A printer that reports its trouble: the receipt is accepted, its job followed, and the
// cause shown once the job stops; the next receipt to the stopped printer is refused with it.
void CupsPrintingTest::printerStatesGiveTheirCause()
{
    QFETCH(QStringList, reasons);
    QFETCH(int, exitCode);
    QFETCH(QString, shown);
    // Static across rows, so each row gets a fresh queue name: State-1, State-2 and so on.
    static int made = 0;
    const QString queue = u"State-%1"_s.arg(++made);
    QVERIFY(m_cups->addRawPrinter(queue, CupsTestServer::stateDevice(reasons, exitCode)));
    // The guard logs the scheduler's output only when the row failed, then removes the queue
    // either way.
    const auto removeQueue = qScopeGuard([&] {
        if (QTest::currentTestFailed())
            qWarning("%s", qPrintable(m_cups->log()));
        m_cups->client(u"lpadmin"_s, {u"-x"_s, queue});
    });
    // With printer-error-policy abort-job, a failed job is aborted while the printer stays
    // enabled, which the aborted row expects.
    if (exitCode == 1) { // the job is aborted, the printer goes on
        bool ok = false;
        m_cups->client(u"lpadmin"_s, {u"-p"_s, queue, u"-o"_s, u"printer-error-policy=abort-job"_s},
                       &ok);
        QVERIFY(ok);
    }
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    // The receipt is accepted at once, with an empty result. The cause appears later, once the
    // followed job stops, so the dialog is waited for.
    QCOMPARE(printing.PrintReceipt(receiptTexts(queue, u"1"_s, receiptHtml(2))), QString());
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.shown.size(), 1, 60000);
    QCOMPARE(dialogs.shown[0].kind, FakeDialogs::Shown::Error);
    const QString expected = u"小票未打印：打印机 %1 %2"_s.arg(queue, shown);
    QVERIFY2(dialogs.shown[0].text == expected,
             qPrintable(dialogs.shown[0].text + u" | expected "_s + expected));
    // A printer stopped by exit 4 stays stopped, so the next receipt is refused before any job and
    // reports the printer as stopped.
    if (exitCode == 4) {
        dialogs.shown.clear();
        QVERIFY_THROWS_EXCEPTION(
            PrintError, printing.PrintReceipt(receiptTexts(queue, u"1"_s, receiptHtml(2))));
        // With the cause the printer still reports (offline-report it has cleared by then).
        QCOMPARE(dialogs.shown.size(), 1);
        QVERIFY2(dialogs.shown[0].text.startsWith(u"小票未打印：打印机 %1 已停止"_s.arg(queue)),
                 qPrintable(dialogs.shown[0].text));
    }
}

void CupsPrintingTest::reprintSendsTheLastReceiptAgain()
{
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    // With no receipt printed yet, reprinting shows an information dialog and sends nothing.
    printing.ReprintLastReceipt();
    QCOMPARE(dialogs.shown.size(), 1);
    QCOMPARE(dialogs.shown[0].kind, FakeDialogs::Shown::Information);
    QCOMPARE(dialogs.shown[0].text, u"还没有打印过小票，没有可重打的小票"_s);
    dialogs.shown.clear();

    const qsizetype before = m_raw->received.size();
    QCOMPARE(printing.PrintReceipt(receiptTexts(u"Receipt-Raw"_s, u"2"_s, receiptHtml(3))),
             QString());
    QTRY_VERIFY_WITH_TIMEOUT(m_raw->received.size() == before + 1 && m_raw->closed.last(), 60000);
    const DecodedJob printed = decodeEscPos(m_raw->received.last());
    QCOMPARE(printed.receipts.size(), 2);
    // The reprint is one copy although the original had two, and its picture matches the first
    // original dot for dot.
    printing.ReprintLastReceipt();
    QTRY_VERIFY_WITH_TIMEOUT(m_raw->received.size() == before + 2 && m_raw->closed.last(), 60000);
    const DecodedJob again = decodeEscPos(m_raw->received.last());
    QCOMPARE(again.receipts.size(), 1); // one copy
    QCOMPARE(differingDots(again.receipts[0].picture, printed.receipts[0].picture), 0);
    QVERIFY(dialogs.shown.isEmpty());
}

void CupsPrintingTest::pageFunctionsReachThePrinters()
{
    PageServer pages;
    QVERIFY(pages.start());
    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    DrawerHost host;
    host.origin = pages.origin();
    // The profile is deleted by the guard. page is declared after the guard and so is destroyed
    // first, keeping the profile alive for as long as its page exists.
    auto* profile = new QWebEngineProfile(this);
    const auto dropProfile = qScopeGuard([&] { delete profile; });
    shopshell::PageDevices devices;
    devices.printing = &printing;
    shopshell::installPageBridge(profile, &host, devices);
    auto page = std::make_unique<QWebEnginePage>(profile);
    QSignalSpy loaded(page.get(), &QWebEnginePage::loadFinished);
    page->load(QUrl(pages.origin() + u"/page2.html"_s));
    QVERIFY(loaded.wait(30000));
    // loadFinished's first argument is the ok flag, so a failed load cannot pass as loaded.
    QVERIFY(loaded.constFirst().constFirst().toBool());

    // GetPrinter runs on a worker thread.
    QString options;
    for (int i = 0; i < m_names.size(); ++i)
        options += u"<option value=\"%1\">%2</option>"_s.arg(i).arg(m_names[i]);
    // The page's GetPrinter gives the same options as CupsPrinting, in lpstat order.
    QCOMPARE(evaluate(page.get(), u"show(GetPrinter())"_s), u"string:"_s + options);

    // QPrint: the receipt reaches the PDF queue; ten arguments print nothing.
    const QString out = m_cups->outputDir(m_pdfQueue);
    for (const QString& old : pdfsIn(out))
        QFile::remove(old);
    const int jobsBefore = m_cups->jobCount(QString(), false);
    QStringList ten = receiptTexts(m_pdfQueue, u"1"_s, receiptHtml(3));
    ten.removeLast();
    // Ten arguments give undefined, no job and no dialog. The only dialog seen later is the one
    // for NoSuchPrinter.
    QCOMPARE(evaluate(page.get(), jsCall(u"QPrint"_s, ten)), u"undefined"_s);
    QCOMPARE(m_cups->jobCount(QString(), false), jobsBefore);
    const QString position = QString::number(m_names.indexOf(m_pdfQueue));
    QCOMPARE(
        evaluate(page.get(), jsCall(u"QPrint"_s, receiptTexts(position, u"1"_s, receiptHtml(3)))),
        u"string:"_s);
    QCOMPARE(m_cups->jobCount(QString(), false), jobsBefore + 1);
    // A printer that is not there: the page gets undefined.
    QCOMPARE(
        evaluate(page.get(), jsCall(u"QPrint"_s, receiptTexts(u"NoSuchPrinter"_s, u"1"_s, u"x"_s))),
        u"undefined"_s);
    QCOMPARE(dialogs.texts(), QStringList{u"小票未打印：找不到打印机 NoSuchPrinter"_s});
    QTRY_VERIFY_WITH_TIMEOUT(m_cups->jobCount(m_pdfQueue, true) == 0, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(pdfsIn(out).size(), 1, 10000);
    QVERIFY(pdfFacts(pdfsIn(out).first()).text.contains(u"谢谢惠顾"_s));

    // Offsets as pages send them (empty, negative, with their unit) still print.
    for (const QString& old : pdfsIn(out))
        QFile::remove(old);
    // Offsets at positions 4 to 7 become empty, negative and with a unit, as pages send them. The
    // receipt must still print without a new dialog.
    QStringList lenient = receiptTexts(position, u"1"_s, receiptHtml(2));
    lenient[4] = u""_s;
    lenient[5] = u"-1"_s;
    lenient[6] = u"2mm"_s;
    lenient[7] = u""_s;
    QCOMPARE(evaluate(page.get(), jsCall(u"QPrint"_s, lenient)), u"string:"_s);
    QTRY_VERIFY_WITH_TIMEOUT(m_cups->jobCount(m_pdfQueue, true) == 0, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(pdfsIn(out).size(), 1, 10000);
    QVERIFY(pdfFacts(pdfsIn(out).first()).text.contains(u"谢谢惠顾"_s));
    QCOMPARE(dialogs.shown.size(), 1);

    // OpenCashBox: through the main window's message to the drawer on the default printer.
    const qsizetype before = m_drawer->received.size();
    // OpenCashBox reaches the drawer only through the host's WM_PAGE_CASHBOX message, which the
    // message list confirms.
    QCOMPARE(evaluate(page.get(), u"show(OpenCashBox())"_s), u"string:"_s);
    QCOMPARE(host.messages, QList<int>{shopshell::WM_PAGE_CASHBOX});
    QTRY_VERIFY_WITH_TIMEOUT(m_drawer->received.size() > before && m_drawer->closed.last(), 30000);
    QCOMPARE(m_drawer->received.last(), shopshell::kCashDrawerPulse);
}

void CupsPrintingTest::printServerWaitLeavesTheWindowPainting_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("holdFrom");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("shown");
    // holdFrom picks which exchange the server holds. For OpenCashBox, 0 holds asking for the
    // default printer and 1 the drawer job. For QPrint, 0 holds the printer list, 1 the query
    // about the printer and 2 the receipt job.
    const QString receipt = jsCall(u"QPrint"_s, receiptTexts(m_pdfQueue, u"1"_s, receiptHtml(2)));
    QTest::newRow("OpenCashBox, default printer asked")
        << u"show(OpenCashBox())"_s << 0 << u"string:"_s << QString();
    QTest::newRow("OpenCashBox, drawer job sent")
        << u"show(OpenCashBox())"_s << 1 << u"string:"_s << QString();
    // Whichever exchange the server holds, the cause is the print service.
    QTest::newRow("QPrint, printer list asked")
        << receipt << 0 << u"undefined"_s << u"小票未打印：打印服务无响应，"_s;
    QTest::newRow("QPrint, printer asked about")
        << receipt << 1 << u"undefined"_s << u"小票未打印：打印服务无响应，"_s;
    QTest::newRow("QPrint, receipt job sent")
        << receipt << 2 << u"undefined"_s << u"小票未打印：打印服务无响应，"_s;
}

// The print server takes a request and holds its answer: the window's thread keeps
// running (a timer on it fires again and again), the page's call waits for the outcome,
// and once the server lets go the call ends as any failed call of its kind does (the
// drawer silently, a receipt with its reason shown and undefined for the page).
void CupsPrintingTest::printServerWaitLeavesTheWindowPainting()
{
    QFETCH(QString, call);
    QFETCH(int, holdFrom);
    QFETCH(QString, answer);
    QFETCH(QString, shown);
    PageServer pages;
    QVERIFY(pages.start());
    HoldingPrintServer server(m_cups->socketPath(), holdFrom);
    // Only the selected connection is held; the earlier ones reach the real scheduler through the
    // forwarder.
    cupsSetServer(server.address().constData());
    const auto restore = qScopeGuard([this] { m_cups->use(); });

    FakeDialogs dialogs;
    CupsPrinting printing(dialogs);
    DrawerHost host;
    host.origin = pages.origin();
    auto* profile = new QWebEngineProfile(this);
    const auto dropProfile = qScopeGuard([&] { delete profile; });
    shopshell::PageDevices devices;
    devices.printing = &printing;
    shopshell::installPageBridge(profile, &host, devices);
    auto page = std::make_unique<QWebEnginePage>(profile);
    QSignalSpy loaded(page.get(), &QWebEnginePage::loadFinished);
    page->load(QUrl(pages.origin() + u"/page2.html"_s));
    QVERIFY(loaded.wait(30000));

    // Everything is watched from the timer on the window's thread: while the call waits,
    // this test's own code further down does not run again until the call has ended.
    auto result = std::make_shared<std::optional<QString>>();
    int ticks = 0;
    int ticksAtHold = -1;
    bool released = false;
    bool pendingAtRelease = false;
    QTimer timer;
    // The timer runs every 20 ms on the window's thread. Ten ticks after the hold is first seen,
    // about 200 ms later, it records whether the call is still waiting and releases the server. If
    // the thread were blocked, neither would happen.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        if (ticksAtHold < 0 && server.heldBytes > 0)
            ticksAtHold = ticks; // the server has the request and holds it
        if (!released && ticksAtHold >= 0 && ticks >= ticksAtHold + 10) {
            pendingAtRelease = !result->has_value();
            released = true;
            server.release();
        }
    });
    timer.start(20);
    page->runJavaScript(call, [result](const QVariant& v) { *result = v.toString(); });

    QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 60000);
    QVERIFY(released);
    // A call already answered at release would show that the hold was never really waited through.
    QVERIFY2(pendingAtRelease, "the call ended before the timer could run during the hold");
    QCOMPARE(**result, answer);
    if (shown.isEmpty()) {
        QVERIFY(dialogs.shown.isEmpty());
    } else {
        QCOMPARE(dialogs.shown.size(), 1);
        QVERIFY2(dialogs.shown[0].text.startsWith(shown), qPrintable(dialogs.shown[0].text));
    }
}

// The program quitting while a print exchange waits for the print server's answer ends the
// wait at once: the caller learns why, long before the answer's time limit, and the
// exchange ends on its own once the server lets go.
void CupsPrintingTest::quittingEndsAPrintServerWait()
{
    // holdFrom 0 holds the very first connection, so the query waits from its first request.
    auto server = std::make_unique<HoldingPrintServer>(m_cups->socketPath(), 0);
    cupsSetServer(server->address().constData());
    const auto restore = qScopeGuard([this] { m_cups->use(); });

    QString error;
    bool quitWhileHeld = false;
    QTimer watch;
    // Quits only once the server has the request, so the quit falls inside the wait.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!quitWhileHeld && server->heldBytes > 0) {
            quitWhileHeld = true; // the server has the request and holds it
            QCoreApplication::quit();
        }
    });
    watch.start(20);
    // The query runs inside exec, so the quit arrives while it waits. Its ten-minute answer limit
    // means only the quit can end it in time. The quit after the catch ends exec in either case.
    QTimer::singleShot(0, this, [&] {
        try {
            // Ten minutes for the answer: only the quit can end this wait in time.
            shopshell::QueryCupsQueue(u"pdf"_s, shopshell::CupsTimeouts{5000, 600000});
            error = u"answered"_s;
        } catch (const PrintError& e) {
            error = QString::fromUtf8(e.what());
        }
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    watch.stop();
    QVERIFY(quitWhileHeld);
    QCOMPARE(error, u"程序正在退出，未等到打印服务的回答"_s);
    // The exchange still under way ends once the server drops its connection and is gone.
    server->release();
    server.reset();
    shopshell::BackgroundWork::finishRetired();
}

int main(int argc, char* argv[])
{
    // set.ini sits beside the executable: the test runs from a copy of itself in a folder
    // of its own, so a file left beside the build's copy changes nothing.
    const int outer = shopshell::test::runInOwnFolder(argc, argv);
    if (outer >= 0)
        return outer;
    // Both registrations happen before the QApplication exists, as Qt WebEngine needs URL schemes
    // registered before the application object is made.
    shopshell::registerPageScheme();
    shopshell::registerReceiptScheme();
    QApplication app(argc, argv);
    CupsPrintingTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "CupsPrintingTest.moc"
