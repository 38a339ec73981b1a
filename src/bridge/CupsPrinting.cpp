#include "CupsPrinting.h"

#include "common/Profile.h"
#include "common/Settings.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include <cups/cups.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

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
constexpr int kMostCopies = 999;

// Where connections to the print server go: [PRINT] SERVER of set.ini, read each time;
// empty or missing, the print library's default. Decided on the thread that asks, since
// the library keeps its default per thread, and handed to the connection itself.
struct CupsTarget
{
    QByteArray host;
    int port = 0;
    http_encryption_t encryption = HTTP_ENCRYPTION_IF_REQUESTED;
    QString error; // why there is no server
};

CupsTarget cupsTarget()
{
    CupsTarget target;
    const QString setting = profile::read(settingsFile(), u"PRINT"_s, u"SERVER"_s, QString());
    const std::optional<PrintServer> server = ParsePrintServer(setting);
    if (!server) {
        target.error = u"打印服务器设置 [PRINT] SERVER=%1 无效"_s.arg(setting);
        return target;
    }
    target.host = QFile::encodeName(server->host);
    if (target.host.isEmpty())
        target.host = cupsServer();
    target.port = server->port > 0 ? server->port : ippPort();
    target.encryption = cupsEncryption();
    return target;
}

// A connection to the print server with bounded waits; closed when it goes out of scope.
class CupsConnection
{
public:
    CupsConnection(const CupsTarget& target, const CupsTimeouts& timeouts)
    {
        if (!target.error.isEmpty()) {
            m_error = target.error;
            return;
        }
        m_http = httpConnect2(target.host.constData(), target.port, nullptr, AF_UNSPEC,
                              target.encryption, 1, timeouts.connectMs, nullptr);
        if (m_http)
            httpSetTimeout(m_http, timeouts.answerMs / 1000.0, nullptr, nullptr);
        else
            m_error = u"打印服务器无响应"_s;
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

// Runs `work`, an exchange with the print server that may wait for its answer (up to the
// connect and answer timeouts), without holding up the windows. Asked on the application's
// thread, it runs on a thread of its own while a local event loop keeps every window
// painting and its timers running; the caller (and so the page function that waits for it)
// goes on only when the work is done, with its result or its error. Asked on any other
// thread (a page-function worker), it runs in place.
template <typename Result> Result offWindowThread(const std::function<Result()>& work)
{
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return work();
    std::optional<Result> result;
    std::exception_ptr error;
    QEventLoop loop;
    std::thread worker([&] {
        try {
            result = work();
        } catch (...) {
            error = std::current_exception();
        }
        // Delivered once the loop runs, even when the work ended before it started.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

QString lastCupsError()
{
    return QString::fromUtf8(cupsLastErrorString());
}

[[noreturn]] void fail(const QString& what)
{
    throw PrintError(what.toStdString());
}

// Sends one single-document job; gives its id. `options` are name=value pairs.
int submitJob(const CupsTarget& target, const QString& printer, const QString& title,
              const char* format, const QByteArray& data,
              const QList<std::pair<QByteArray, QByteArray>>& options, const CupsTimeouts& timeouts)
{
    CupsConnection connection(target, timeouts);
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
        fail(u"打印机 %1 拒绝了打印任务：%2"_s.arg(printer, lastCupsError()));
    bool sent = cupsStartDocument(http, name.constData(), jobId, jobTitle.constData(), format, 1) ==
                HTTP_STATUS_CONTINUE;
    if (sent && !data.isEmpty())
        sent = cupsWriteRequestData(http, data.constData(), size_t(data.size())) ==
               HTTP_STATUS_CONTINUE;
    if (cupsFinishDocument(http, name.constData()) != IPP_STATUS_OK || !sent) {
        const QString error = lastCupsError();
        cupsCancelJob2(http, name.constData(), jobId, 0);
        fail(u"打印机 %1 未接收打印任务：%2"_s.arg(printer, error));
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

// What a receipt may load: its own document (main frame, receipt scheme), inline data and
// images over http(s). Everything else is refused before it is requested: local files of
// every kind, frames, scripts, styles, fonts, requests of scripts, other schemes.
class ReceiptRequestFilter final : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const QString scheme = info.requestUrl().scheme().toLower();
        const auto type = info.resourceType();
        bool allowed = false;
        if (scheme == u"data"_s)
            allowed = true;
        else if (scheme == u"http"_s || scheme == u"https"_s)
            allowed = type == QWebEngineUrlRequestInfo::ResourceTypeImage;
        else if (scheme == kReceiptSchemeName)
            allowed = type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
        info.block(!allowed);
    }
};

} // namespace

// Serves the receipt being rendered, from memory, under one address per receipt.
class ReceiptSchemeHandler final : public QWebEngineUrlSchemeHandler
{
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void serve(const QUrl& url, QByteArray html)
    {
        m_url = url;
        m_html = std::move(html);
    }
    void clear()
    {
        m_url.clear();
        m_html.clear();
    }

    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        if (m_url.isEmpty() || job->requestUrl() != m_url) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* body = new QBuffer(job);
        body->setData(m_html);
        body->open(QIODevice::ReadOnly);
        job->reply("text/html;charset=utf-8", body);
    }

private:
    QUrl m_url;
    QByteArray m_html;
};

void registerReceiptScheme()
{
    const QByteArray name = kReceiptSchemeName.toLatin1();
    if (QWebEngineUrlScheme::schemeByName(name).name() == name)
        return;
    // No flags: neither local nor secure (a secure page would have its http images
    // upgraded or refused as mixed content). With a host, every receipt has the same origin
    // and so the same renderer process; without one each would be an opaque origin of its
    // own, and the engine would start a new process for every receipt.
    QWebEngineUrlScheme scheme(name);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    QWebEngineUrlScheme::registerScheme(scheme);
}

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
    const CupsTarget target = cupsTarget();
    const CupsTimeouts timeouts = m_timeouts;
    return offWindowThread<QStringList>([target, timeouts] {
        CupsConnection connection(target, timeouts);
        if (!connection.http())
            return QStringList();
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests2(connection.http(), &dests);
        QStringList names;
        for (int i = 0; i < count; ++i) {
            if (dests[i].instance == nullptr && dests[i].name != nullptr)
                names.append(QString::fromUtf8(dests[i].name));
        }
        cupsFreeDests(count, dests);
        return names;
    });
}

bool CupsCashDrawerPort::sendToDefaultPrinter(const QByteArray& bytes)
{
    const CupsTarget target = cupsTarget();
    const CupsTimeouts timeouts = m_timeouts;
    return offWindowThread<bool>([target, timeouts, bytes] {
        QString printer;
        {
            CupsConnection connection(target, timeouts);
            if (!connection.http())
                return false;
            cups_dest_t* dest = cupsGetNamedDest(connection.http(), nullptr, nullptr);
            if (!dest)
                return false;
            printer = QString::fromUtf8(dest->name);
            cupsFreeDests(1, dest);
        }
        try {
            submitJob(target, printer, u"cash drawer"_s, CUPS_FORMAT_RAW, bytes, {}, timeouts);
        } catch (const PrintError&) {
            return false;
        }
        return true;
    });
}

int SubmitCupsPdfJob(const PdfJob& job, CupsTimeouts timeouts)
{
    const QByteArray media = "Custom." + QByteArray::number(job.paperMm.width(), 'f', 2) + "x" +
                             QByteArray::number(job.paperMm.height(), 'f', 2) + "mm";
    const CupsTarget target = cupsTarget();
    return offWindowThread<int>([&job, &media, target, timeouts] {
        return submitJob(target, job.printer, job.title, CUPS_FORMAT_PDF, job.pdf,
                         {{"copies", QByteArray::number(job.copies)}, {"media", media}}, timeouts);
    });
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
        fail(u"另一张小票正在打印"_s);
    m_busy = true;
    const auto notBusy = qScopeGuard([this] { m_busy = false; });
    const QDeadlineTimer deadline(m_timeoutMs);

    if (!m_profile) {
        m_profile = new QWebEngineProfile(); // off the record: nothing kept on disk
        QWebEngineSettings* settings = m_profile->settings();
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        // Children of the profile: they go after it.
        m_profile->setUrlRequestInterceptor(new ReceiptRequestFilter(m_profile));
        m_content = new ReceiptSchemeHandler(m_profile);
        m_profile->installUrlSchemeHandler(kReceiptSchemeName.toLatin1(), m_content);
    }
    if (!m_page)
        m_page = new QWebEnginePage(m_profile);

    // Load.
    auto loaded = std::make_shared<Pending>();
    const QMetaObject::Connection onLoad =
        QObject::connect(m_page, &QWebEnginePage::loadFinished, m_page, [loaded](bool ok) {
            loaded->ok = ok;
            loaded->finish();
        });
    const QUrl address(kReceiptSchemeName + u"://receipt/"_s + QString::number(++m_served));
    m_content->serve(address, html.toUtf8());
    // Nothing of a receipt stays behind it: neither its content nor, in the page's history,
    // an entry per receipt printed that day.
    const auto forget = qScopeGuard([this] {
        m_content->clear();
        if (m_page)
            m_page->history()->clear();
    });
    m_page->load(address);
    const bool loadDone = waitFor(loaded, deadline);
    QObject::disconnect(onLoad);
    if (!loadDone) {
        dropPage();
        fail(u"小票内容加载超时"_s);
    }
    if (!loaded->ok)
        fail(u"小票内容无法加载"_s);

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
            fail(u"小票排版超时"_s);
        }
        bool ok = false;
        const double heightPx = measured->value.toDouble(&ok);
        if (!ok || !std::isfinite(heightPx) || heightPx < 0)
            fail(u"小票无法排版"_s);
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
            fail(u"小票生成超时"_s);
        }
        if (printed->bytes.isEmpty())
            fail(u"小票无法生成"_s);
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
    m_wantedPrinter.clear();
    m_hasContent = false;
    m_contentError.clear();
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
    m_wantedPrinter = wanted;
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
    if (!top || !left || !width || !height) {
        m_contentError = u"小票的位置或边距无法识别：%1 %2 %3 %4"_s.arg(
            oTop.toString(), oLeft.toString(), oWidth.toString(), oHeight.toString());
        return false;
    }
    // Content cannot start outside the paper: a negative offset or margin places it at
    // the edge.
    const auto atEdge = [](PrintLength length, bool offset) {
        if ((offset || length.edge) && length.mm < 0)
            length.mm = 0;
        return length;
    };
    m_top = atEdge(*top, true);
    m_left = atEdge(*left, true);
    m_width = atEdge(*width, false);
    m_height = atEdge(*height, false);
    m_html = strHtml.toString();
    m_hasContent = !m_html.isEmpty();
    m_contentError.clear();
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
        fail(u"找不到打印机 %1"_s.arg(m_wantedPrinter));
    if (!m_hasContent)
        fail(m_contentError.isEmpty() ? u"没有打印内容"_s : m_contentError);
    ReceiptPageLayout layout;
    layout.paperWidthMm = m_paperWidthMm;
    const double right =
        m_width.edge ? m_width.mm : m_paperWidthMm - m_left.mm - m_width.mm; // a plain width
    const double bottom = m_height.edge ? m_height.mm : 0;
    layout.contentHeightMm = m_height.edge ? 0 : m_height.mm;
    if (right < 0 || m_paperWidthMm - m_left.mm - right < 10)
        fail(u"边距过大，纸上没有小票的位置"_s);
    if (m_top.mm > kLongestPaperMm || bottom > kLongestPaperMm ||
        (!m_height.edge && m_height.mm < 1))
        fail(u"小票的高度超出纸张"_s);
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
