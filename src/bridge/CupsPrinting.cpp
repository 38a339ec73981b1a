#include "CupsPrinting.h"

#include "common/Profile.h"
#include "common/Settings.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>

#include <cups/cups.h>

#include <algorithm>
#include <cmath>
#include <optional>

using namespace Qt::StringLiterals;

namespace shopshell {

namespace {

constexpr double kMmPerPx = 25.4 / 96;
// Paper added below the measured content, so that rounding in the engine's page layout
// never pushes the last line onto a second page.
constexpr double kSlackMm = 2;
constexpr double kSlackShare = 0.005;
// The engine refuses pages much longer than this; longer receipts continue on more pages.
constexpr double kLongestPaperMm = 3000;
// setHtml takes content up to 2 MB; larger receipts are loaded from a temporary file.
constexpr qsizetype kLargestInlineHtml = 1500 * 1024;
constexpr int kMostCopies = 999;

// A connection to the print server with bounded waits; closed when it goes out of scope.
// The server is [PRINT] SERVER of set.ini, read at each connection; empty or missing, the
// print library's default. It is handed to the connection itself rather than set in the
// library, whose server choice belongs to the calling thread.
class CupsConnection
{
public:
    explicit CupsConnection(const CupsTimeouts& timeouts)
    {
        const QString setting = profile::read(settingsFile(), u"PRINT"_s, u"SERVER"_s, QString());
        const std::optional<PrintServer> server = ParsePrintServer(setting);
        if (!server) {
            m_error = u"the print server setting [PRINT] SERVER=%1 is not valid"_s.arg(setting);
            return;
        }
        const QByteArray host = QFile::encodeName(server->host);
        m_http = httpConnect2(host.isEmpty() ? cupsServer() : host.constData(),
                              server->port > 0 ? server->port : ippPort(), nullptr, AF_UNSPEC,
                              cupsEncryption(), 1, timeouts.connectMs, nullptr);
        if (m_http)
            httpSetTimeout(m_http, timeouts.answerMs / 1000.0, nullptr, nullptr);
        else
            m_error = u"the print system does not answer"_s;
    }
    ~CupsConnection()
    {
        if (m_http)
            httpClose(m_http);
    }
    CupsConnection(const CupsConnection&) = delete;
    CupsConnection& operator=(const CupsConnection&) = delete;

    http_t* http() const { return m_http; }
    // Why there is no connection.
    const QString& error() const { return m_error; }

private:
    http_t* m_http = nullptr;
    QString m_error;
};

QString lastCupsError()
{
    return QString::fromUtf8(cupsLastErrorString());
}

[[noreturn]] void fail(const QString& what)
{
    throw PrintError(what.toStdString());
}

// Sends one single-document job; gives its id. `options` are name=value pairs.
int submitJob(const QString& printer, const QString& title, const char* format,
              const QByteArray& data, const QList<std::pair<QByteArray, QByteArray>>& options,
              const CupsTimeouts& timeouts)
{
    CupsConnection connection(timeouts);
    http_t* http = connection.http();
    if (!http)
        fail(connection.error());
    const QByteArray name = printer.toUtf8();
    const QByteArray jobTitle = title.isEmpty() ? QByteArray("Untitled") : title.toUtf8();
    int numOptions = 0;
    cups_option_t* cupsOptions = nullptr;
    for (const auto& [key, value] : options)
        numOptions = cupsAddOption(key.constData(), value.constData(), numOptions, &cupsOptions);
    const auto freeOptions = qScopeGuard([&] { cupsFreeOptions(numOptions, cupsOptions); });

    const int jobId =
        cupsCreateJob(http, name.constData(), jobTitle.constData(), numOptions, cupsOptions);
    if (jobId <= 0)
        fail(u"printer %1 refused the job: %2"_s.arg(printer, lastCupsError()));
    bool sent = cupsStartDocument(http, name.constData(), jobId, jobTitle.constData(), format, 1) ==
                HTTP_STATUS_CONTINUE;
    if (sent && !data.isEmpty())
        sent = cupsWriteRequestData(http, data.constData(), size_t(data.size())) ==
               HTTP_STATUS_CONTINUE;
    if (cupsFinishDocument(http, name.constData()) != IPP_STATUS_OK || !sent) {
        const QString error = lastCupsError();
        cupsCancelJob2(http, name.constData(), jobId, 0);
        fail(u"printer %1 did not take the job: %2"_s.arg(printer, error));
    }
    return jobId;
}

// What a wait in a local event loop is waiting for. Held by the engine's callbacks too,
// so that a callback arriving after the wait has given up touches nothing gone.
struct Pending
{
    bool done = false;
    bool ok = false;
    QVariant value;
    QByteArray bytes;
    QPointer<QEventLoop> loop;

    void finish()
    {
        done = true;
        if (loop)
            loop->quit();
    }
};

// Runs a local event loop until `pending` finishes or the deadline passes.
bool waitFor(const std::shared_ptr<Pending>& pending, const QDeadlineTimer& deadline)
{
    if (pending->done)
        return true;
    if (deadline.hasExpired())
        return false;
    QEventLoop loop;
    pending->loop = &loop;
    QTimer::singleShot(std::max<qint64>(1, deadline.remainingTime()), &loop, &QEventLoop::quit);
    loop.exec(); // the window stays usable; the renderer refuses a second receipt meanwhile
    pending->loop = nullptr;
    return pending->done;
}

} // namespace

int PdfPageCount(const QByteArray& pdf)
{
    // The engine writes its page tree uncompressed: "/Type /Pages" with "/Count n".
    static const QRegularExpression count(u"/Type\\s*/Pages\\b[^>]*?/Count\\s+(\\d+)"_s);
    const QRegularExpressionMatch match = count.match(QString::fromLatin1(pdf));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// ---- printer list and raw jobs ----

QStringList CupsPrinterList::printerNames()
{
    CupsConnection connection(m_timeouts);
    if (!connection.http())
        return {};
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(connection.http(), &dests);
    QStringList names;
    for (int i = 0; i < count; ++i) {
        if (dests[i].instance == nullptr && dests[i].name != nullptr)
            names.append(QString::fromUtf8(dests[i].name));
    }
    cupsFreeDests(count, dests);
    return names;
}

bool CupsCashDrawerPort::sendToDefaultPrinter(const QByteArray& bytes)
{
    QString printer;
    {
        CupsConnection connection(m_timeouts);
        if (!connection.http())
            return false;
        cups_dest_t* dest = cupsGetNamedDest(connection.http(), nullptr, nullptr);
        if (!dest)
            return false;
        printer = QString::fromUtf8(dest->name);
        cupsFreeDests(1, dest);
    }
    try {
        submitJob(printer, u"cash drawer"_s, CUPS_FORMAT_RAW, bytes, {}, m_timeouts);
    } catch (const PrintError&) {
        return false;
    }
    return true;
}

int SubmitCupsPdfJob(const PdfJob& job, CupsTimeouts timeouts)
{
    const QByteArray media = "Custom." + QByteArray::number(job.paperMm.width(), 'f', 2) + "x" +
                             QByteArray::number(job.paperMm.height(), 'f', 2) + "mm";
    return submitJob(job.printer, job.title, CUPS_FORMAT_PDF, job.pdf,
                     {{"copies", QByteArray::number(job.copies)}, {"media", media}}, timeouts);
}

// ---- rendering ----

ReceiptRenderer::ReceiptRenderer(int timeoutMs) : m_timeoutMs(timeoutMs) {}

ReceiptRenderer::~ReceiptRenderer()
{
    delete m_page;
    delete m_profile;
}

void ReceiptRenderer::dropPage()
{
    // A page that did not finish in time may still be busy: start afresh next time.
    if (m_page) {
        m_page->triggerAction(QWebEnginePage::Stop);
        delete m_page;
        m_page = nullptr;
    }
}

QByteArray ReceiptRenderer::render(const QString& html, const ReceiptPageLayout& layout,
                                   QSizeF* paperMm)
{
    if (m_busy)
        fail(u"a receipt is already being printed"_s);
    m_busy = true;
    const auto notBusy = qScopeGuard([this] { m_busy = false; });
    const QDeadlineTimer deadline(m_timeoutMs);

    if (!m_profile)
        m_profile = new QWebEngineProfile(); // off the record: nothing kept on disk
    if (!m_page)
        m_page = new QWebEnginePage(m_profile);

    // Load.
    auto loaded = std::make_shared<Pending>();
    const QMetaObject::Connection onLoad =
        QObject::connect(m_page, &QWebEnginePage::loadFinished, m_page, [loaded](bool ok) {
            loaded->ok = ok;
            loaded->finish();
        });
    QTemporaryFile file;
    const QByteArray utf8 = html.toUtf8();
    if (utf8.size() <= kLargestInlineHtml) {
        m_page->setHtml(html, QUrl());
    } else {
        file.setFileTemplate(file.fileTemplate() + u".html"_s);
        if (!file.open() || file.write(utf8) != utf8.size() || !file.flush()) {
            QObject::disconnect(onLoad);
            fail(u"the receipt could not be staged for printing"_s);
        }
        m_page->load(QUrl::fromLocalFile(file.fileName()));
    }
    const bool loadDone = waitFor(loaded, deadline);
    QObject::disconnect(onLoad);
    if (!loadDone) {
        dropPage();
        fail(u"the receipt did not load in time"_s);
    }
    if (!loaded->ok)
        fail(u"the receipt content did not load"_s);

    // Measure the content at the width it will have on paper.
    const QMarginsF margins = layout.marginsMm;
    const double contentWidthMm = layout.paperWidthMm - margins.left() - margins.right();
    double contentHeightMm = layout.contentHeightMm;
    bool measuredHeight = false;
    if (contentHeightMm <= 0) {
        auto measured = std::make_shared<Pending>();
        const QString script =
            u"(function(w){var e=document.documentElement;var old=e.style.width;"
            u"e.style.width=w+'px';var h=e.scrollHeight;e.style.width=old;return h;})(%1)"_s.arg(
                contentWidthMm / kMmPerPx, 0, 'f', 3);
        m_page->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                              [measured](const QVariant& value) {
                                  measured->value = value;
                                  measured->finish();
                              });
        if (!waitFor(measured, deadline)) {
            dropPage();
            fail(u"the receipt could not be measured in time"_s);
        }
        bool ok = false;
        const double heightPx = measured->value.toDouble(&ok);
        if (!ok || !std::isfinite(heightPx) || heightPx < 0)
            fail(u"the receipt could not be measured"_s);
        contentHeightMm = std::ceil(heightPx) * kMmPerPx * (1 + kSlackShare) + kSlackMm;
        measuredHeight = true;
    }
    // Print. The engine's print layout runs a little longer than the screen layout it was
    // measured in (about 0.2%); should a receipt still spill onto a second page, it is
    // printed once more on longer paper. Paper shorter than it is wide would be taken for
    // landscape and turned by the print system: a receipt is at least as long as its paper
    // is wide.
    const auto printOn = [&](double heightMm) {
        const double length = std::clamp(margins.top() + heightMm + margins.bottom(),
                                         layout.paperWidthMm + 1, kLongestPaperMm);
        const QSizeF paper(layout.paperWidthMm, length);
        const QPageLayout pageLayout(QPageSize(paper, QPageSize::Millimeter,
                                               QString::number(layout.paperWidthMm),
                                               QPageSize::ExactMatch),
                                     QPageLayout::Portrait, margins, QPageLayout::Millimeter);
        auto printed = std::make_shared<Pending>();
        m_page->printToPdf(
            [printed](const QByteArray& pdf) {
                printed->bytes = pdf;
                printed->finish();
            },
            pageLayout);
        if (!waitFor(printed, deadline)) {
            dropPage();
            fail(u"the receipt was not rendered in time"_s);
        }
        if (printed->bytes.isEmpty())
            fail(u"the receipt could not be rendered"_s);
        if (paperMm)
            *paperMm = paper;
        return printed->bytes;
    };
    const QByteArray pdf = printOn(contentHeightMm);
    if (!measuredHeight || PdfPageCount(pdf) <= 1 ||
        margins.top() + contentHeightMm + margins.bottom() >= kLongestPaperMm)
        return pdf;
    return printOn(contentHeightMm * 1.05 + 10);
}

// ---- the print control ----

WebEnginePrintControl::WebEnginePrintControl(ReceiptRenderer& renderer, IPrinterList& printers,
                                             Submit submit)
    : m_renderer(renderer), m_printers(printers), m_submit(std::move(submit))
{
    if (!m_submit)
        m_submit = [](const PdfJob& job) { SubmitCupsPdfJob(job); };
}

bool WebEnginePrintControl::PRINT_INIT(const QVariant& strTaskName)
{
    m_taskName = strTaskName.toString();
    m_paperWidthMm = 76;
    m_printer.clear();
    m_hasContent = false;
    m_html.clear();
    m_copies = 1;
    return true;
}

bool WebEnginePrintControl::SET_PRINT_PAGESIZE(const QVariant& intOrient,
                                               const QVariant& oPageWidth,
                                               const QVariant& oPageHeight,
                                               const QVariant& strPageName)
{
    // Receipts are portrait and take their size from the paper's name: "76" is a roll
    // 76 mm wide, the page as long as the receipt.
    bool ok = false;
    const int orientation = intOrient.toString().toInt(&ok);
    if (!ok || (orientation != 0 && orientation != 1))
        return false;
    if (oPageWidth.toString().toDouble() != 0 || oPageHeight.toString().toDouble() != 0)
        return false;
    const double width = strPageName.toString().trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(width) || width < 20 || width > 300)
        return false;
    m_paperWidthMm = width;
    return true;
}

bool WebEnginePrintControl::SET_PRINTER_INDEX(const QVariant& oIndexOrName)
{
    const QString wanted = oIndexOrName.toString().trimmed();
    if (wanted.isEmpty())
        return false;
    const QStringList names = m_printers.printerNames();
    bool isNumber = false;
    const int index = wanted.toInt(&isNumber);
    if (isNumber && index >= 0 && index < names.size()) {
        m_printer = names[index];
        return true;
    }
    for (const QString& name : names) {
        if (name.compare(wanted, Qt::CaseInsensitive) == 0) { // CUPS ignores case in names
            m_printer = name;
            return true;
        }
    }
    return false;
}

bool WebEnginePrintControl::ADD_PRINT_HTM(const QVariant& oTop, const QVariant& oLeft,
                                          const QVariant& oWidth, const QVariant& oHeight,
                                          const QVariant& strHtml)
{
    const auto top = ParsePrintLength(oTop.toString());
    const auto left = ParsePrintLength(oLeft.toString());
    const auto width = ParsePrintLength(oWidth.toString(), u"RightMargin"_s);
    const auto height = ParsePrintLength(oHeight.toString(), u"BottomMargin"_s);
    if (!top || !left || !width || !height)
        return false;
    m_top = *top;
    m_left = *left;
    m_width = *width;
    m_height = *height;
    m_html = strHtml.toString();
    m_hasContent = !m_html.isEmpty();
    return m_hasContent;
}

bool WebEnginePrintControl::SET_PRINT_COPIES(const QVariant& intCopies)
{
    bool ok = false;
    const int copies = intCopies.toString().trimmed().toInt(&ok);
    if (!ok || copies < 1 || copies > kMostCopies)
        return false;
    m_copies = copies;
    return true;
}

bool WebEnginePrintControl::PRINT()
{
    if (m_printer.isEmpty())
        fail(u"no such printer"_s);
    if (!m_hasContent)
        fail(u"nothing to print"_s);
    ReceiptPageLayout layout;
    layout.paperWidthMm = m_paperWidthMm;
    const double right =
        m_width.edge ? m_width.mm : m_paperWidthMm - m_left.mm - m_width.mm; // a plain width
    const double bottom = m_height.edge ? m_height.mm : 0;
    layout.contentHeightMm = m_height.edge ? 0 : m_height.mm;
    if (right < 0 || m_paperWidthMm - m_left.mm - right < 10)
        fail(u"the offsets leave no room for the receipt on the paper"_s);
    if (m_top.mm > kLongestPaperMm || bottom > kLongestPaperMm ||
        (!m_height.edge && m_height.mm < 1))
        fail(u"the receipt's height does not fit on the paper"_s);
    layout.marginsMm = QMarginsF(m_left.mm, m_top.mm, right, bottom);

    PdfJob job;
    job.printer = m_printer;
    job.title = m_taskName;
    job.copies = m_copies;
    job.pdf = m_renderer.render(m_html, layout, &job.paperMm);
    m_submit(job);
    return true;
}

// ---- the program's printing ----

CupsPrinting::CupsPrinting(IDialogs& dialogs, CupsTimeouts timeouts)
    : m_timeouts(timeouts), m_printers(timeouts), m_renderer(std::make_unique<ReceiptRenderer>()),
      m_receipts(
          m_printers,
          [this]() -> std::unique_ptr<IPrintControl> {
              const CupsTimeouts t = m_timeouts;
              return std::make_unique<WebEnginePrintControl>(
                  *m_renderer, m_printers, [t](const PdfJob& job) { SubmitCupsPdfJob(job, t); });
          },
          dialogs)
{
}

CupsPrinting::~CupsPrinting() = default;

QString CupsPrinting::GetPrinterOptions()
{
    return m_receipts.GetPrinterOptions();
}

QString CupsPrinting::PrintReceipt(const QStringList& eleven)
{
    return m_receipts.PrintReceipt(eleven);
}

} // namespace shopshell
