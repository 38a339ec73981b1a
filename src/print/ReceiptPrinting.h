#pragma once

#include "EscPos.h"
#include "Printing.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace shopshell {

class IDialogs;

// A print job that could not be made (no such printer, nothing to print, the renderer or
// the print system failed). Raised by the print control; the page function that started
// it answers undefined.
class PrintError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The HTML print control: one print task is set up step by step, then printed. Values
// arrive as the page gave them (texts, or numbers for the fixed values) and the control
// interprets them. Each set-up call answers whether the control took the value; a value
// it refuses leaves the earlier one. PRINT raises PrintError when nothing can be printed.
class IPrintControl
{
public:
    virtual ~IPrintControl() = default;

    // Starts a new task (forgets the previous one); the name is the job's title.
    virtual bool PRINT_INIT(const QVariant& strTaskName) = 0;
    // Orientation 1 is portrait. Width and height 0 take the size of the paper named
    // `strPageName`.
    virtual bool SET_PRINT_PAGESIZE(const QVariant& intOrient, const QVariant& oPageWidth,
                                    const QVariant& oPageHeight, const QVariant& strPageName) = 0;
    // A position in the printer list (decimal) or a printer's name.
    virtual bool SET_PRINTER_INDEX(const QVariant& oIndexOrName) = 0;
    // Places HTML content: top and left offsets; width and height as sizes or as
    // "RightMargin:..." / "BottomMargin:..." (the content reaches up to that distance from
    // the paper's right or bottom edge). Lengths carry a unit: mm, cm, in, pt or px (a
    // bare number is px).
    virtual bool ADD_PRINT_HTM(const QVariant& oTop, const QVariant& oLeft, const QVariant& oWidth,
                               const QVariant& oHeight, const QVariant& strHtml) = 0;
    virtual bool SET_PRINT_COPIES(const QVariant& intCopies) = 0;
    // Prints without a preview or a dialog. Returns once the print system has accepted
    // the job.
    virtual bool PRINT() = 0;
};

// The installed printers, in the print system's order.
class IPrinterList
{
public:
    virtual ~IPrinterList() = default;
    // The names; none when the print service does not answer.
    virtual QStringList printerNames() = 0;
    // The names; raises PrintError with the cause when the print service does not answer,
    // so that a receipt is not reported as going to a printer that does not exist.
    virtual QStringList printerNamesOrFail() { return printerNames(); }
};

// The way raw bytes reach the printer the cash drawer hangs on.
class ICashDrawerPort
{
public:
    virtual ~ICashDrawerPort() = default;
    // Sends `bytes` unchanged to the drawer's printer. Raises PrintError with the cause when
    // there is none or it refused them.
    virtual void sendToDrawer(const QByteArray& bytes) = 0;
};

// Opens the cash drawer. A pulse that cannot be sent is shown in the error display as
// "钱箱未打开：" and the cause; nothing is raised (the page's result is unchanged).
void OpenCashDrawer(ICashDrawerPort& port, IDialogs& dialogs) noexcept;

// The cause of a printer's trouble in words for the counter staff, from the print system's
// state reasons ("media-empty-error", "offline-report", ...; the suffixes -report, -warning
// and -error are read alike). Reasons that tell of no trouble ("none", "media-low", ...)
// give nothing; an unknown one is named as it is. Several causes are joined with "，".
QString PrinterReasonsText(const QStringList& reasons);

// One paper size a printer's driver offers, in millimetres, and its name for the job.
struct PaperSize
{
    QString name;
    double widthMm = 0;
    double lengthMm = 0;
};

// The paper for a receipt `widthMm` wide that needs `lengthMm` of paper, among the fixed
// sizes of a driver: of the sizes at least as wide as the receipt the narrowest, and of
// those the shortest that holds the receipt, or the longest when none does. When no size is
// wide enough, the same among the widest sizes. Nothing when there are no sizes.
std::optional<PaperSize> ChooseReceiptPaper(const QList<PaperSize>& sizes, double widthMm,
                                            double lengthMm);

// The printers as `<option value="i">name</option>` elements, i counted from 0, nothing
// between them. Names are HTML-escaped, so a printer's name cannot add markup to the page.
QString PrinterOptionsHtml(const QStringList& names);

// A length of the print control's forms, in millimetres. `edge` tells whether it was
// given as a distance from the paper's right or bottom edge ("RightMargin:3mm").
struct PrintLength
{
    double mm = 0;
    bool edge = false;
};
// Reads "1mm", "2.5cm", "1in", "12pt", "40px", "40" (px), also with a sign ("-2mm"), and,
// where `edgeKeyword` is given ("RightMargin" or "BottomMargin"), that keyword followed by
// a colon and a length. Empty or malformed texts give nothing.
std::optional<PrintLength> ParsePrintLength(const QString& text,
                                            const QString& edgeKeyword = QString());

// The control's form of an offset or margin the page gave in millimetres: the number with
// "mm" appended. Read leniently, so that a receipt is not lost over its form: an empty
// text is 0, and a text that already carries a unit (mm, cm, in, pt, px: "2mm") keeps it.
// Negative numbers pass as they are (the control places such content at the paper's edge).
QString ReceiptOffsetText(const QString& pageText);

// Where the print server is: a host name or address, or the path of a local socket.
// An empty host means the print library's own default; port 0 means the default port.
struct PrintServer
{
    QString host;
    int port = 0;
};
// Reads the [PRINT] SERVER setting: "host", "host:port", "[v6-address]", "[v6-address]:port",
// a bare IPv6 address, or a socket path starting with "/". Empty (or blanks) gives the
// default server. A port that is not a number from 1 to 65535, or an empty host, gives
// nothing.
std::optional<PrintServer> ParsePrintServer(const QString& text);

// Receipt printing and the printer list on a print control and a printer list.
class ReceiptPrinting : public IPrinting
{
public:
    using ControlFactory = std::function<std::unique_ptr<IPrintControl>()>;

    // All three must outlive this object. `newControl` makes one control per receipt.
    ReceiptPrinting(IPrinterList& printers, ControlFactory newControl, IDialogs& dialogs);

    // Option elements of the installed printers ("" when there are none).
    QString GetPrinterOptions() override;
    // texts[0] printer (position or name), [3] copies, [4] left, [5] right margin,
    // [6] top, [7] bottom margin (millimetres, read by ReceiptOffsetText), [9] task name,
    // [10] HTML. An empty printer or content is told to the user and nothing is printed.
    // A receipt the control cannot print (PrintError: no such printer, a refused job) is
    // shown in the error display with the reason, and the error passes to the caller (the
    // page gets undefined). Gives "".
    QString PrintReceipt(const QStringList& texts) override;

private:
    IPrinterList& m_printers;
    ControlFactory m_newControl;
    IDialogs& m_dialogs;
};

} // namespace shopshell
