#pragma once

#include "ReceiptPrinting.h"

#include <QByteArray>
#include <QMarginsF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace shopshell {

class IDialogs;

// How long the print system may take to answer before a print or a printer list gives up.
// No exchange with the print server waits on the application's thread: asked there, it
// runs on a thread of its own while a local event loop keeps the windows painting, and the
// caller goes on when it is done (asked on another thread, it runs in place).
struct CupsTimeouts
{
    int connectMs = 5000;
    int answerMs = 15000;
};
// The device check's: shorter, as it looks at everything at once and only asks for states.
inline constexpr CupsTimeouts kCupsCheckTimeouts{3000, 5000};

// The address by which IPP requests name `printer` on the print server.
QByteArray CupsPrinterUri(const QString& printer);
// Whether a queue's make and model ("Local Raw Printer") says it has no driver: such a
// queue is sent ESC/POS, every other one a PDF.
bool IsRawQueueModel(const QString& makeAndModel);

// The CUPS destinations of the print server ([PRINT] SERVER of set.ini; when empty, the one
// libcups is set up for: client.conf, or the local scheduler), in the order CUPS gives them;
// instances (printer/instance) are left out. No server or no printers: an empty list
// (printerNamesOrFail raises PrintError "打印服务无响应，…" when the server does not answer).
// Safe on any thread.
class CupsPrinterList final : public IPrinterList
{
public:
    explicit CupsPrinterList(CupsTimeouts timeouts = {}) : m_timeouts(timeouts) {}
    QStringList printerNames() override;
    QStringList printerNamesOrFail() override;

private:
    CupsTimeouts m_timeouts;
};

// The drawer pulse as a raw job (application/vnd.cups-raw) on the queue [PRINT] DRAWER names,
// or on the CUPS default destination when it names none.
class CupsCashDrawerPort final : public ICashDrawerPort
{
public:
    explicit CupsCashDrawerPort(CupsTimeouts timeouts = {}) : m_timeouts(timeouts) {}
    void sendToDrawer(const QByteArray& bytes) override;

private:
    CupsTimeouts m_timeouts;
};

// What CUPS reports about one queue.
struct QueueFacts
{
    bool raw = false;         // no driver: make and model "Local Raw Printer"
    bool customSizes = false; // the driver takes custom paper sizes
    // The queue turns a page shorter than it is wide onto its side (see TurnsShortPages).
    bool turnsShortPages = false;
    QList<PaperSize> sizes; // the driver's fixed sizes
    int state = 3;          // printer-state: 3 idle, 4 processing, 5 stopped
    bool accepting = true;
    QStringList reasons; // printer-state-reasons
};
// Whether a queue with this make and model and device turns a page shorter than it is wide
// onto its side. cups-pdf does: its own Ghostscript call rotates each page to landscape
// (-dAutoRotatePages=/PageByPage). A raster driver's chain keeps the page as it is (pdftopdf,
// then gstoraster or pdftoraster: an 80 x 50 mm page with media=Custom.80x50mm reaches the
// driver 637 dots wide and 398 long at 203 dpi, the content at the top).
bool TurnsShortPages(const QString& makeAndModel, const QString& deviceUri);

// Asks the print server about `printer`. Raises PrintError when the server does not answer
// ("打印服务无响应，…") or has no such printer ("找不到打印机 X").
QueueFacts QueryCupsQueue(const QString& printer, CupsTimeouts timeouts = {});

// One receipt ready for a printer.
struct ReceiptJob
{
    QString printer;
    QString title;
    int copies = 1;
    // `data` is one copy as ESC/POS (sent `copies` times in one raw job, then `trailer`);
    // otherwise a PDF, with the copies and `media` as job options.
    bool escpos = false;
    QByteArray data;
    QByteArray trailer;
    QByteArray media;
    QSizeF paperMm; // the PDF's page
};

// Hands `job` to CUPS and returns when the scheduler has accepted it (its job id).
// Raises PrintError with the cause when it is refused or the server does not answer.
int SubmitCupsReceipt(const ReceiptJob& job, CupsTimeouts timeouts = {});

// Pages in a PDF the engine made (0 when it cannot tell).
int PdfPageCount(const QByteArray& pdf);

// A receipt's PDF as the one-bit picture for a printer `dots` wide: the page's width scaled
// onto the dots, pages one below the other, black where a dot is darker than the threshold,
// and cut off `bottomMarginMm` below the last black dot (no blank tail).
MonoBitmap RasterizeReceipt(const QByteArray& pdf, int dots, double bottomMarginMm);

// Margins and paper of a receipt page, in millimetres.
struct ReceiptPageLayout
{
    double paperWidthMm = 76;
    QMarginsF marginsMm; // left, top, right, bottom
    // A fixed height of the content; otherwise the page is as long as the content.
    double contentHeightMm = 0;
    // Never shorter than wide (a page for a queue that would turn it).
    bool upright = false;
};

// The URL scheme receipts are served from to the renderer's own page. Registered before the
// application object exists (registerReceiptScheme), like the page functions' scheme.
inline const QString kReceiptSchemeName = QStringLiteral("shopshell-receipt");
void registerReceiptScheme();

// A rendered receipt.
struct RenderedReceipt
{
    QByteArray pdf;
    QSizeF paperMm; // the paper of each page
};

// Renders receipt HTML to PDF with the embedded engine, without the page functions. Used on
// the main thread only; waits in a local event loop that ends after `timeoutMs` at most.
//
// A receipt is outside input: the page that prints it chose its HTML. Each receipt gets an
// off-the-record profile of its own, so nothing it stores (local storage, cookies,
// databases) reaches the next one, with WebRTC taken away. It is served from memory under
// the receipt scheme, and a request filter lets through only that one document, inline data
// (data:) and images, stylesheets and fonts over http(s). No local file reaches the receipt
// (no script, frame, image or style from file:, and no other scheme), and no script, frame
// or script's own request (XHR, fetch, WebSocket) leaves the machine. A receipt whose page
// leaves its document before it is printed is not printed. Once printed, the page is
// navigated to a blank page and dropped with its profile: no timer of a receipt runs on.
class ReceiptRenderer
{
public:
    explicit ReceiptRenderer(int timeoutMs = 20000);
    ~ReceiptRenderer();
    ReceiptRenderer(const ReceiptRenderer&) = delete;
    ReceiptRenderer& operator=(const ReceiptRenderer&) = delete;

    // How long one receipt may take to load and render.
    void setTimeout(int timeoutMs) { m_timeoutMs = timeoutMs; }

    // The paper a receipt that needs `lengthMm` of paper (margins included) is printed on.
    using PaperChoice = std::function<QSizeF(double lengthMm)>;
    // The PDF on the paper `paperFor` chooses (default: the layout's width, as long as the
    // receipt). Raises PrintError when the content does not load or render in time, or the
    // receipt left its document.
    RenderedReceipt render(const QString& html, const ReceiptPageLayout& layout,
                           const PaperChoice& paperFor);
    // The PDF on paper as long as the receipt; its paper in `paperMm`.
    QByteArray render(const QString& html, const ReceiptPageLayout& layout, QSizeF* paperMm);

private:
    struct Prepared;
    std::unique_ptr<Prepared> prepare(bool warmUp);

    int m_timeoutMs;
    bool m_busy = false;
    int m_served = 0;
    std::unique_ptr<Prepared> m_spare; // the next receipt's profile and page
};

// The print control on the embedded engine and CUPS: paper "76" is 76 mm wide; printers are
// chosen by position in `printers` or by name. A queue without a driver, or one named in
// [PRINT] ESCPOS, gets the receipt as ESC/POS raster as long as its content; a driver that
// takes custom sizes gets a PDF as long as the receipt (never shorter than wide on a queue
// that would turn it), one that does not the smallest of its sizes that holds it.
class WebEnginePrintControl final : public IPrintControl
{
public:
    using Submit = std::function<void(const ReceiptJob&)>;
    using Query = std::function<QueueFacts(const QString& printer)>;

    // `submit` takes the finished job (default: SubmitCupsReceipt); `query` tells what the
    // queue is (default: QueryCupsQueue).
    WebEnginePrintControl(ReceiptRenderer& renderer, IPrinterList& printers, Submit submit = {},
                          Query query = {});

    bool PRINT_INIT(const QVariant& strTaskName) override;
    bool SET_PRINT_PAGESIZE(const QVariant& intOrient, const QVariant& oPageWidth,
                            const QVariant& oPageHeight, const QVariant& strPageName) override;
    bool SET_PRINTER_INDEX(const QVariant& oIndexOrName) override;
    bool ADD_PRINT_HTM(const QVariant& oTop, const QVariant& oLeft, const QVariant& oWidth,
                       const QVariant& oHeight, const QVariant& strHtml) override;
    bool SET_PRINT_COPIES(const QVariant& intCopies) override;
    bool PRINT() override;

private:
    ReceiptRenderer& m_renderer;
    IPrinterList& m_printers;
    Submit m_submit;
    Query m_query;

    QString m_taskName;
    double m_paperWidthMm = 76;
    QString m_printer;
    QString m_wantedPrinter;
    QString m_listError; // why the printer list could not be had
    bool m_hasContent = false;
    QString m_contentError; // why ADD_PRINT_HTM refused the content
    PrintLength m_top, m_left, m_width, m_height;
    QString m_html;
    int m_copies = 1;
};

class JobFollower;

// Receipts and the printer list of the program on Linux: CUPS and the embedded engine.
// Create and use on the main thread (GetPrinterOptions may run on any thread); destroy
// before the application object.
//
// Each accepted receipt's job is followed off the window's thread until it completes or
// stops (60 s at most); one that stops or is aborted is shown in the error display as
// "小票未打印：" and the cause. The last receipt is kept in memory for a reprint.
class CupsPrinting final : public IPrinting
{
public:
    explicit CupsPrinting(IDialogs& dialogs, CupsTimeouts timeouts = {});
    ~CupsPrinting() override;

    QString GetPrinterOptions() override;
    QString PrintReceipt(const QStringList& eleven) override;
    void ReprintLastReceipt() override;

    // How long an accepted job is followed (tests shorten it).
    void setFollowTimeout(int ms);

private:
    void submit(const ReceiptJob& job);

    IDialogs& m_dialogs;
    CupsTimeouts m_timeouts;
    CupsPrinterList m_printers;
    std::unique_ptr<ReceiptRenderer> m_renderer;
    std::unique_ptr<QObject> m_context; // where the follower's reports are shown
    std::unique_ptr<JobFollower> m_follower;
    std::optional<ReceiptJob> m_last;
    ReceiptPrinting m_receipts;
};

} // namespace shopshell
