#pragma once

#include "ReceiptPrinting.h"

#include <QByteArray>
#include <QMarginsF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineUrlRequestInterceptor;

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

// The CUPS destinations of the print server ([PRINT] SERVER of set.ini; when empty, the one
// libcups is set up for: client.conf, or the local scheduler), in the order CUPS gives them;
// instances (printer/instance) are left out. No server or no printers: an empty list. Safe on any
// thread.
class CupsPrinterList final : public IPrinterList
{
public:
    explicit CupsPrinterList(CupsTimeouts timeouts = {}) : m_timeouts(timeouts) {}
    QStringList printerNames() override;

private:
    CupsTimeouts m_timeouts;
};

// Raw bytes as a raw job (application/vnd.cups-raw) on the CUPS default destination.
class CupsCashDrawerPort final : public ICashDrawerPort
{
public:
    explicit CupsCashDrawerPort(CupsTimeouts timeouts = {}) : m_timeouts(timeouts) {}
    bool sendToDefaultPrinter(const QByteArray& bytes) override;

private:
    CupsTimeouts m_timeouts;
};

// One rendered receipt on its way to a printer.
struct PdfJob
{
    QString printer;
    QString title;
    int copies = 1;
    QSizeF paperMm;
    QByteArray pdf;
};

// Hands `job` to CUPS and returns when the scheduler has accepted it (its job id).
// Raises PrintError when the printer is unknown or the job is refused.
int SubmitCupsPdfJob(const PdfJob& job, CupsTimeouts timeouts = {});

// Pages in a PDF the engine made (0 when it cannot tell).
int PdfPageCount(const QByteArray& pdf);

// Margins and paper of a receipt page, in millimetres.
struct ReceiptPageLayout
{
    double paperWidthMm = 76;
    QMarginsF marginsMm; // left, top, right, bottom
    // A fixed height of the content; otherwise the page is as long as the content.
    double contentHeightMm = 0;
};

// The URL scheme receipts are served from to the renderer's own page. Registered before the
// application object exists (registerReceiptScheme), like the page functions' scheme.
inline const QString kReceiptSchemeName = QStringLiteral("shopshell-receipt");
void registerReceiptScheme();

class ReceiptSchemeHandler;

// Renders receipt HTML to a one-page PDF with the embedded engine, off the record and
// without the page functions. Used on the main thread only; waits in a local event loop
// that ends after `timeoutMs` at most.
//
// A receipt is outside input: the page that prints it chose its HTML. It is served from
// memory under the receipt scheme, and a request filter on the renderer's profile lets
// through only that one document, inline data (data:) and images over http(s). No local
// file reaches the receipt (no script, frame, image or style from file:, and no other
// scheme), and no script, frame, style or request of any other kind leaves the machine.
class ReceiptRenderer
{
public:
    explicit ReceiptRenderer(int timeoutMs = 20000);
    ~ReceiptRenderer();
    ReceiptRenderer(const ReceiptRenderer&) = delete;
    ReceiptRenderer& operator=(const ReceiptRenderer&) = delete;

    // How long one receipt may take to load and render.
    void setTimeout(int timeoutMs) { m_timeoutMs = timeoutMs; }

    // The PDF, and the paper size it was laid out on in `paperMm`. Raises PrintError when
    // the content does not load or render in time.
    QByteArray render(const QString& html, const ReceiptPageLayout& layout, QSizeF* paperMm);

private:
    void dropPage();

    int m_timeoutMs;
    bool m_busy = false;
    int m_served = 0;
    QWebEngineProfile* m_profile = nullptr;
    ReceiptSchemeHandler* m_content = nullptr;
    QWebEnginePage* m_page = nullptr;
};

// The print control on the embedded engine and CUPS: paper "76" is 76 mm wide and as long
// as the receipt; printers are chosen by position in `printers` or by name.
class WebEnginePrintControl final : public IPrintControl
{
public:
    using Submit = std::function<void(const PdfJob&)>;

    // `submit` takes the finished job (default: SubmitCupsPdfJob).
    WebEnginePrintControl(ReceiptRenderer& renderer, IPrinterList& printers, Submit submit = {});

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

    QString m_taskName;
    double m_paperWidthMm = 76;
    QString m_printer;
    QString m_wantedPrinter;
    bool m_hasContent = false;
    QString m_contentError; // why ADD_PRINT_HTM refused the content
    PrintLength m_top, m_left, m_width, m_height;
    QString m_html;
    int m_copies = 1;
};

// Receipts and the printer list of the program on Linux: CUPS and the embedded engine.
// Create and use on the main thread (GetPrinterOptions may run on any thread); destroy
// before the application object.
class CupsPrinting final : public IPrinting
{
public:
    explicit CupsPrinting(IDialogs& dialogs, CupsTimeouts timeouts = {});
    ~CupsPrinting() override;

    QString GetPrinterOptions() override;
    QString PrintReceipt(const QStringList& eleven) override;

private:
    CupsTimeouts m_timeouts;
    CupsPrinterList m_printers;
    std::unique_ptr<ReceiptRenderer> m_renderer;
    ReceiptPrinting m_receipts;
};

} // namespace shopshell
