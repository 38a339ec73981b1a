/*
 * Holds the printing steps that do not depend on a print engine: the printer options, checking a
 * print server address, parsing lengths, choosing paper from a driver's sizes, wording
 * printer-state reasons and opening the drawer. ReceiptPrinting::PrintReceipt takes the page's
 * eleven texts and drives an IPrintControl, made by the factory for each receipt. The calls go in
 * a fixed order: PRINT_INIT, SET_PRINT_PAGESIZE, SET_PRINTER_INDEX, ADD_PRINT_HTM,
 * SET_PRINT_COPIES, then PRINT. A PrintError from any of them is shown to the staff and passed on
 * to the caller.
 */
#include "ReceiptPrinting.h"

#include "common/Dialogs.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace shopshell {

namespace {

// Texts beyond the eleventh are ignored; fewer raise PrintError.
constexpr int kReceiptTextCount = 11;

// Positions of the receipt texts.
enum ReceiptText
{
    // Texts 1, 2 and 8 are not read here.
    kPrinter = 0,
    kCopies = 3,
    kLeft = 4,
    kRightMargin = 5,
    kTop = 6,
    kBottomMargin = 7,
    kTaskName = 9,
    kHtml = 10,
};

} // namespace

// Each dialog call has its own try, so a failing dialog cannot leave this noexcept function and
// end the program through std::terminate.
void OpenCashDrawer(ICashDrawerPort& port, IDialogs& dialogs) noexcept
{
    // No printer, a refused job, a lost print system: the staff sees why the drawer stayed
    // shut; the page learns nothing.
    try {
        port.sendToDrawer(kCashDrawerPulse);
    } catch (const std::exception& error) {
        try {
            dialogs.error(u"钱箱未打开："_s + QString::fromUtf8(error.what()));
        } catch (...) {
        }
    } catch (...) {
        try {
            dialogs.error(u"钱箱未打开"_s);
        } catch (...) {
        }
    }
}

QString PrinterReasonsText(const QStringList& reasons)
{
    // The reasons of RFC 8011 and PWG 5100.x that a receipt printer or its connection
    // reports, by keyword without the severity suffix.
    static const QList<std::pair<QString, QString>> known = {
        {u"offline"_s, u"打印机离线"_s},
        {u"connecting-to-device"_s, u"连接不上打印机"_s},
        {u"timed-out"_s, u"打印机无响应"_s},
        {u"shutdown"_s, u"打印机已关机"_s},
        {u"media-empty"_s, u"打印机缺纸"_s},
        {u"media-needed"_s, u"打印机缺纸"_s},
        {u"media-jam"_s, u"打印机卡纸"_s},
        {u"door-open"_s, u"打印机盖未关好"_s},
        {u"cover-open"_s, u"打印机盖未关好"_s},
        {u"interlock-open"_s, u"打印机盖未关好"_s},
        {u"input-tray-missing"_s, u"打印机纸仓未装好"_s},
        {u"output-area-full"_s, u"打印机出纸口已满"_s},
        {u"marker-supply-empty"_s, u"打印机耗材用完"_s},
        {u"toner-empty"_s, u"打印机耗材用完"_s},
        {u"paused"_s, u"打印机已暂停"_s},
        {u"stopped-partly"_s, u"打印机部分停止"_s},
        {u"spool-area-full"_s, u"打印服务的存储已满"_s},
        {u"cups-missing-filter"_s, u"打印机缺少驱动程序"_s},
        {u"cups-insecure-filter"_s, u"打印机驱动程序不安全"_s},
        {u"other"_s, u"打印机故障"_s},
    };
    // Reasons that tell of no trouble for this receipt.
    static const QStringList harmless = {
        u"none"_s,
        u"media-low"_s,
        u"toner-low"_s,
        u"marker-supply-low"_s,
        u"moving-to-paused"_s,
        u"cups-waiting-for-job-completed"_s,
        u"cups-remote-pending"_s,
        u"cups-remote-pending-held"_s,
    };
    // Each reason loses at most one severity suffix and is matched in lower case.
    // "media-empty-error" gives 打印机缺纸, and an unknown "fuser-over-temp-warning" gives "打印机报告
    // fuser-over-temp". "door-open-error" and "cover-open-report" map to the same text, which is
    // kept once. Only harmless reasons, or none at all, give "".
    QStringList texts;
    for (const QString& given : reasons) {
        QString keyword = given.trimmed().toLower();
        // The break strips only the first suffix that matches, so "x-error-report" becomes
        // "x-error".
        for (const QString& suffix : {u"-report"_s, u"-warning"_s, u"-error"_s}) {
            if (keyword.endsWith(suffix)) {
                keyword.chop(suffix.size());
                break;
            }
        }
        if (keyword.isEmpty() || harmless.contains(keyword))
            continue;
        QString text = u"打印机报告 "_s + keyword;
        for (const auto& [name, words] : known) {
            if (name == keyword) {
                text = words;
                break;
            }
        }
        if (!texts.contains(text))
            texts.append(text);
    }
    return texts.join(u"，"_s);
}

// Two passes pick the paper. The first picks a width; the second picks the length among sizes of
// that width. For example, with sizes 58×210, 80×200 and 80×297, widthMm 76 and lengthMm 250: the
// width is 80, the narrowest that is at least 75.5, and 80×297 is the shortest size that holds
// 250. For lengthMm 400 nothing holds it, so the longest, 80×297, is returned. For widthMm 100 the
// widest, 80, is used. An empty list gives nullopt.
std::optional<PaperSize> ChooseReceiptPaper(const QList<PaperSize>& sizes, double widthMm,
                                            double lengthMm)
{
    // With this margin, an 80 mm receipt still fits a size listed as 79.6 mm.
    constexpr double kSameMm = 0.5; // sizes closer than this count as equal
    if (sizes.isEmpty())
        return std::nullopt;
    // The narrowest width that takes the receipt, else the widest there is.
    std::optional<double> width;
    double widest = 0;
    for (const PaperSize& size : sizes) {
        widest = std::max(widest, size.widthMm);
        if (size.widthMm + kSameMm >= widthMm && (!width || size.widthMm < *width))
            width = size.widthMm;
    }
    const double chosenWidth = width.value_or(widest);
    std::optional<PaperSize> shortestFitting;
    std::optional<PaperSize> longest;
    for (const PaperSize& size : sizes) {
        if (std::abs(size.widthMm - chosenWidth) > kSameMm)
            continue;
        if (size.lengthMm + kSameMm >= lengthMm &&
            (!shortestFitting || size.lengthMm < shortestFitting->lengthMm))
            shortestFitting = size;
        if (!longest || size.lengthMm > longest->lengthMm)
            longest = size;
    }
    return shortestFitting ? shortestFitting : longest;
}

// Each option's value is the name's position in the list, which SET_PRINTER_INDEX takes as a
// printer index. Names are HTML-escaped, so quotes or markup in a name cannot break the element.
QString PrinterOptionsHtml(const QStringList& names)
{
    QString html;
    for (qsizetype i = 0; i < names.size(); ++i)
        html += u"<option value=\""_s + QString::number(i) + u"\">"_s + names[i].toHtmlEscaped() +
                u"</option>"_s;
    return html;
}

// "" gives host "" and port 0; a text starting with '/' is kept whole with port 0. "[::1]:631"
// gives "::1" and 631, and "host:631" gives "host" and 631. "fe80::1" has several colons and no
// brackets, so it is all host. "host:", "[::1]x", a host with a space or '/', or a port outside
// 1..65535 give nullopt. Port 0 in the result means none was given.
std::optional<PrintServer> ParsePrintServer(const QString& text)
{
    const QString server = text.trimmed();
    if (server.isEmpty() || server.startsWith(u'/'))
        return PrintServer{server, 0};
    QString host = server;
    QString port;
    if (server.startsWith(u'[')) {
        const qsizetype close = server.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        host = server.mid(1, close - 1);
        const QString rest = server.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return std::nullopt;
            port = rest.mid(1);
            if (port.isEmpty())
                return std::nullopt;
        }
    } else if (server.count(u':') == 1) {
        const qsizetype colon = server.indexOf(u':');
        host = server.left(colon);
        port = server.mid(colon + 1);
        if (port.isEmpty())
            return std::nullopt;
    } // more than one colon: an IPv6 address without a port
    if (host.isEmpty() || host.contains(u' ') || host.contains(u'/'))
        return std::nullopt;
    PrintServer result{host, 0};
    if (!port.isEmpty()) {
        // Allowing only one to five digits refuses signs, spaces and text such as "631abc", and
        // keeps toInt within an int.
        static const QRegularExpression digits(u"^\\d{1,5}$"_s);
        const int number = digits.match(port).hasMatch() ? port.toInt() : 0;
        if (number < 1 || number > 65535)
            return std::nullopt;
        result.port = number;
    }
    return result;
}

// An optional "Word:" prefix is taken only when it equals edgeKeyword in any case, and it marks
// the length as an edge. A bare number counts as px at 96 per inch. For example, "RightMargin:
// 5mm" with edgeKeyword "RightMargin" gives edge true and 5 mm. "96" gives 25.4 mm, "12pt" about
// 4.23 mm and "-3mm" -3 mm.
std::optional<PrintLength> ParsePrintLength(const QString& text, const QString& edgeKeyword)
{
    static const QRegularExpression form(
        uR"(^\s*(?:([A-Za-z]+)\s*:)?\s*([-+]?)\s*(\d+(?:\.\d*)?|\.\d+)\s*(mm|cm|in|pt|px)?\s*$)"_s,
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    PrintLength length;
    const QString keyword = match.captured(1);
    if (!keyword.isEmpty()) {
        if (edgeKeyword.isEmpty() || keyword.compare(edgeKeyword, Qt::CaseInsensitive) != 0)
            return std::nullopt;
        length.edge = true;
    }
    bool ok = false;
    double value = match.captured(3).toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    // A '+' or no sign leaves the value positive.
    if (match.captured(2) == u"-"_s)
        value = -value;
    const QString unit = match.captured(4).toLower();
    if (unit == u"mm"_s)
        length.mm = value;
    else if (unit == u"cm"_s)
        length.mm = value * 10;
    else if (unit == u"in"_s)
        length.mm = value * 25.4;
    else if (unit == u"pt"_s)
        length.mm = value * 25.4 / 72;
    else
        length.mm = value * 25.4 / 96; // px, also a bare number
    return length;
}

// A blank text gives "0mm", and a bare number gets "mm" appended. So the page's "5" means 5 mm
// here, where ParsePrintLength alone would read it as 5 px. Text already ending in a unit is kept
// as it is.
QString ReceiptOffsetText(const QString& pageText)
{
    static const QRegularExpression withUnit(u"(mm|cm|in|pt|px)\\s*$"_s,
                                             QRegularExpression::CaseInsensitiveOption);
    const QString text = pageText.trimmed();
    if (text.isEmpty())
        return u"0mm"_s;
    if (withUnit.match(text).hasMatch())
        return text;
    return text + u"mm"_s;
}

ReceiptPrinting::ReceiptPrinting(IPrinterList& printers, ControlFactory newControl,
                                 IDialogs& dialogs)
    : m_printers(printers), m_newControl(std::move(newControl)), m_dialogs(dialogs)
{
}

QString ReceiptPrinting::GetPrinterOptions()
{
    return PrinterOptionsHtml(m_printers.printerNames());
}

// Fewer than eleven texts raise PrintError before the try, so no error dialog is shown for them.
// An empty printer or HTML is only reported as information, and nothing is printed.
QString ReceiptPrinting::PrintReceipt(const QStringList& texts)
{
    if (texts.size() < kReceiptTextCount)
        throw PrintError("需要十一项打印参数");
    if (texts[kPrinter].isEmpty()) {
        m_dialogs.information(u"打印机为空"_s, kCaptionInfo);
        return {};
    }
    if (texts[kHtml].isEmpty()) {
        m_dialogs.information(u"打印内容为空"_s, kCaptionInfo);
        return {};
    }
    try {
        // A fresh control for each receipt means no page size, printer or content carries over
        // from the previous one.
        std::unique_ptr<IPrintControl> control = m_newControl();
        if (!control)
            throw PrintError("打印控件不可用");
        // The control's answers are not looked at: a refused value keeps its default, and
        // PRINT raises what makes printing impossible.
        control->PRINT_INIT(texts[kTaskName]);
        // Orientation 1 and sizes 0 leave the paper to the name "76", the 76 mm roll.
        control->SET_PRINT_PAGESIZE(1, 0, 0, u"76"_s);
        control->SET_PRINTER_INDEX(texts[kPrinter]);
        const QString top = ReceiptOffsetText(texts[kTop]);
        const QString left = ReceiptOffsetText(texts[kLeft]);
        // The width and height carry the edge keywords, so ADD_PRINT_HTM receives right and bottom
        // margins rather than sizes. For example, a page text of "3" becomes "RightMargin:3mm".
        const QString width = u"RightMargin:"_s + ReceiptOffsetText(texts[kRightMargin]);
        const QString height = u"BottomMargin:"_s + ReceiptOffsetText(texts[kBottomMargin]);
        control->ADD_PRINT_HTM(top, left, width, height, texts[kHtml]);
        control->SET_PRINT_COPIES(texts[kCopies]);
        control->PRINT();
    } catch (const PrintError& error) {
        // The counter staff learns why the receipt did not come out; the page gets
        // undefined.
        m_dialogs.error(u"小票未打印："_s + QString::fromUtf8(error.what()));
        // Rethrowing gives the page undefined. Exceptions other than PrintError pass up without
        // the dialog.
        throw;
    }
    return {};
}

} // namespace shopshell
