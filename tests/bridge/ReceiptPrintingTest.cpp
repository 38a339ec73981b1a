// Receipt printing on a recording print control; the printer options; the drawer command.

#include "print/ReceiptPrinting.h"
#include "FakeDialogs.h"

#include <gtest/gtest.h>

#include <QMap>

#include <cmath>
#include <stdexcept>

using namespace Qt::StringLiterals;
using shopshell::ICashDrawerPort;
using shopshell::IPrintControl;
using shopshell::IPrinterList;
using shopshell::ParsePrintLength;
using shopshell::ParsePrintServer;
using shopshell::PrintError;
using shopshell::ReceiptPrinting;
using shopshell::test::FakeDialogs;

namespace {

// Writes down every call as "NAME(arg|arg|...)" with each argument's type, the way a
// control would receive them.
class RecordingControl : public IPrintControl
{
public:
    // Each call is appended to the caller's list through a reference, so that list must outlive
    // the control. failPrint is copied once here, so a test must set it before the receipt is
    // printed and the factory builds the control.
    explicit RecordingControl(QStringList& calls, bool failPrint)
        : m_calls(calls), m_failPrint(failPrint)
    {
    }

    bool PRINT_INIT(const QVariant& a) override { return record(u"PRINT_INIT"_s, {a}); }
    bool SET_PRINT_PAGESIZE(const QVariant& a, const QVariant& b, const QVariant& c,
                            const QVariant& d) override
    {
        return record(u"SET_PRINT_PAGESIZE"_s, {a, b, c, d});
    }
    bool SET_PRINTER_INDEX(const QVariant& a) override
    {
        return record(u"SET_PRINTER_INDEX"_s, {a});
    }
    bool ADD_PRINT_HTM(const QVariant& a, const QVariant& b, const QVariant& c, const QVariant& d,
                       const QVariant& e) override
    {
        return record(u"ADD_PRINT_HTM"_s, {a, b, c, d, e});
    }
    bool SET_PRINT_COPIES(const QVariant& a) override
    {
        // The control refuses this one: the receipt still goes on.
        record(u"SET_PRINT_COPIES"_s, {a});
        return false;
    }
    bool PRINT() override
    {
        record(u"PRINT"_s, {});
        // The PrintError is thrown after the call is recorded, so the list ends with PRINT() even
        // when printing fails.
        if (m_failPrint)
            throw PrintError("printer gone");
        return true;
    }

private:
    // Renders one call as NAME(type:value|...) using QVariant::typeName and toString, so a test
    // can tell an int 0 from a QString "0". It reports success for every call it records.
    bool record(const QString& name, const QVariantList& args)
    {
        QStringList shown;
        for (const QVariant& arg : args)
            shown.append(QString::fromLatin1(arg.typeName()) + u':' + arg.toString());
        m_calls.append(name + u'(' + shown.join(u'|') + u')');
        return true;
    }

    QStringList& m_calls;
    bool m_failPrint;
};

// A printer list whose names a test assigns directly. GetPrinterOptions reads it on each call, so
// reassigning names changes the next result.
class NamedPrinters : public IPrinterList
{
public:
    QStringList names;
    QStringList printerNames() override { return names; }
};

class PrintReceiptTest : public ::testing::Test
{
protected:
    NamedPrinters printers;
    FakeDialogs dialogs;
    QStringList calls;
    // Counts factory invocations, which lets tests prove that refused input never creates a
    // control.
    int controlsMade = 0;
    bool failPrint = false;
    // The factory lambda captures this, so each control it makes writes into this fixture's calls
    // and takes failPrint as it is at that moment.
    ReceiptPrinting printing{printers,
                             [this] {
                                 ++controlsMade;
                                 return std::make_unique<RecordingControl>(calls, failPrint);
                             },
                             dialogs};

    // Builds the eleven texts PrintReceipt takes. From the expected calls: [0] is the printer, [3]
    // the copies, [4] left, [5] right margin, [6] top, [7] bottom margin, [9] the job name and
    // [10] the HTML. "x", "y" and "z" at [1], [2] and [8] appear in none of the recorded calls.
    static QStringList texts(const QString& printer, const QString& html)
    {
        return {printer, u"x"_s, u"y"_s, u"2"_s,      u"2"_s, u"3"_s,
                u"1"_s,  u"5"_s, u"z"_s, u"小票 7"_s, html};
    }
};

TEST_F(PrintReceiptTest, CallsTheControlInOrderWithTheFormsOfTheOffsets)
{
    // An empty QString is the result on success, just as on the refused inputs below.
    EXPECT_EQ(printing.PrintReceipt(texts(u"1"_s, u"<p>合计</p>"_s)), QString());
    // The order is init, page size, printer, content, copies, print. The page size arguments are
    // fixed values, not taken from the texts. ADD_PRINT_HTM takes top ("1" at [6]) then left ("2"
    // at [4]), each with mm added, then the right and bottom margins with their RightMargin: and
    // BottomMargin: prefixes.
    const QStringList expected{
        u"PRINT_INIT(QString:小票 7)"_s,
        u"SET_PRINT_PAGESIZE(int:1|int:0|int:0|QString:76)"_s,
        u"SET_PRINTER_INDEX(QString:1)"_s,
        u"ADD_PRINT_HTM(QString:1mm|QString:2mm|QString:RightMargin:3mm|"
        u"QString:BottomMargin:5mm|QString:<p>合计</p>)"_s,
        u"SET_PRINT_COPIES(QString:2)"_s,
        u"PRINT()"_s,
    };
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

TEST_F(PrintReceiptTest, TextsGoToTheControlAsGiven)
{
    // Texts are neither trimmed nor checked. The printer name keeps its space, the copies go
    // through as " 03 ", and a non-number offset is only given a unit.
    QStringList given = texts(u"Kitchen Printer"_s, u"x"_s);
    given[3] = u" 03 "_s;
    given[4] = u"abc"_s;
    printing.PrintReceipt(given);
    ASSERT_EQ(calls.size(), 6);
    EXPECT_EQ(calls[2], u"SET_PRINTER_INDEX(QString:Kitchen Printer)"_s);
    EXPECT_TRUE(calls[3].startsWith(u"ADD_PRINT_HTM(QString:1mm|QString:abcmm|"_s));
    EXPECT_EQ(calls[4], u"SET_PRINT_COPIES(QString: 03 )"_s);
}

TEST_F(PrintReceiptTest, EmptyPrinterOrContentIsToldAndNothingIsPrinted)
{
    struct Case
    {
        QString printer, html, message;
    };
    // Each case shows exactly one Information dialog, so an empty printer stops the receipt before
    // the content is looked at.
    const Case cases[] = {
        {u""_s, u""_s, u"打印机为空"_s}, // the printer is checked first
        {u""_s, u"<p>x</p>"_s, u"打印机为空"_s},
        {u"0"_s, u""_s, u"打印内容为空"_s},
    };
    for (const Case& c : cases) {
        dialogs.shown.clear();
        EXPECT_EQ(printing.PrintReceipt(texts(c.printer, c.html)), QString());
        ASSERT_EQ(dialogs.shown.size(), 1);
        EXPECT_EQ(dialogs.shown[0].kind, FakeDialogs::Shown::Information);
        EXPECT_EQ(dialogs.shown[0].text, c.message);
        EXPECT_EQ(dialogs.shown[0].caption, u"提示"_s);
    }
    // Checked after all three cases: no refused receipt made a control or reached one.
    EXPECT_EQ(controlsMade, 0);
    EXPECT_TRUE(calls.isEmpty());
}

// A receipt that cannot be printed is not lost in silence: the counter staff sees why in
// the error display, and the error still reaches the page function (undefined).
TEST_F(PrintReceiptTest, ControlErrorsAreShownAndReachTheCaller)
{
    failPrint = true;
    // PrintReceipt shows an Error dialog whose text is a fixed prefix followed by the PrintError
    // message, then lets the same exception propagate.
    EXPECT_THROW(printing.PrintReceipt(texts(u"0"_s, u"x"_s)), PrintError);
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0].kind, FakeDialogs::Shown::Error);
    EXPECT_EQ(dialogs.shown[0].text, u"小票未打印：printer gone"_s);
    EXPECT_EQ(dialogs.shown[0].caption, u"提示"_s);
    // Ten texts instead of eleven also throw PrintError. controlsMade stays at 1, so the count is
    // checked before any control is made.
    QStringList tooFew = texts(u"0"_s, u"x"_s);
    tooFew.removeLast();
    EXPECT_THROW(printing.PrintReceipt(tooFew), PrintError);
    EXPECT_EQ(controlsMade, 1);
}

// Offsets as pages send them: empty, negative, with their unit. None drops the receipt.
TEST_F(PrintReceiptTest, OffsetsAreReadLeniently)
{
    // An empty left becomes 0mm, a negative right margin keeps its sign, the top is trimmed to
    // "2mm", and the cm unit of the bottom margin is kept as written.
    QStringList given = texts(u"0"_s, u"x"_s);
    given[4] = u""_s;      // left
    given[5] = u"-2"_s;    // right margin
    given[6] = u" 2mm "_s; // top
    given[7] = u"1.5cm"_s; // bottom margin
    printing.PrintReceipt(given);
    ASSERT_EQ(calls.size(), 6);
    EXPECT_EQ(calls[3], u"ADD_PRINT_HTM(QString:2mm|QString:0mm|QString:RightMargin:-2mm|"
                        u"QString:BottomMargin:1.5cm|QString:x)"_s);
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

TEST(ReceiptOffsetText, Forms)
{
    const std::pair<QString, QString> cases[] = {
        {u""_s, u"0mm"_s},      {u"   "_s, u"0mm"_s},   {u"2"_s, u"2mm"_s},
        {u" 3 "_s, u"3mm"_s},   {u"2.5"_s, u"2.5mm"_s}, {u"-3"_s, u"-3mm"_s},
        {u"2mm"_s, u"2mm"_s},   {u"2 MM"_s, u"2 MM"_s}, {u"1.5cm"_s, u"1.5cm"_s},
        {u"12pt"_s, u"12pt"_s}, {u"abc"_s, u"abcmm"_s},
    };
    // ReceiptOffsetText trims, turns blank input into 0mm, and appends mm only when no unit
    // follows the number. A unit is kept as written, so "2 MM" keeps its inner space, while "abc"
    // becomes "abcmm".
    for (const auto& [page, control] : cases) {
        EXPECT_EQ(shopshell::ReceiptOffsetText(page), control) << page.toStdString();
        // What the control is handed, it can read (apart from what was never a number).
        if (page != u"abc"_s) {
            EXPECT_TRUE(ParsePrintLength(shopshell::ReceiptOffsetText(page)).has_value());
        }
    }
}

TEST(PrinterOptions, PositionsAndEscapedNames)
{
    NamedPrinters printers;
    FakeDialogs dialogs;
    ReceiptPrinting printing(
        printers, [] { return nullptr; }, dialogs);
    // With no printers the result is an empty string, not an empty element. The factory here
    // yields no control, so the options come from the printer list alone.
    EXPECT_EQ(printing.GetPrinterOptions(), QString());
    printers.names = {u"alpha"_s, u"Kitchen-2"_s, u"收银台"_s};
    // Each option's value is the printer's position in the list, counting from 0, and its text is
    // the name.
    EXPECT_EQ(printing.GetPrinterOptions(),
              u"<option value=\"0\">alpha</option><option value=\"1\">Kitchen-2</option>"
              u"<option value=\"2\">收银台</option>"_s);
    // A name is text, never markup.
    printers.names = {u"a</option><script>x()</script>&\"'"_s};
    // <, >, & and the double quote become entities, while the single quote is left as it is.
    EXPECT_EQ(printing.GetPrinterOptions(),
              u"<option value=\"0\">a&lt;/option&gt;&lt;script&gt;x()&lt;/script&gt;&amp;"
              u"&quot;'</option>"_s);
}

TEST(PrintLength, Forms)
{
    struct Case
    {
        QString text;
        QString keyword;
        bool valid;
        double mm;
        bool edge;
    };
    // Units convert to millimetres: cm times 10, in times 25.4, pt at 72 to the inch and px at 96.
    // A bare number counts as px, so 72pt, 96px and 96 all give 25.4. Case and surrounding spaces
    // are ignored.
    const Case cases[] = {
        {u"1mm"_s, {}, true, 1, false},
        {u"2.5mm"_s, {}, true, 2.5, false},
        {u" 3 MM "_s, {}, true, 3, false},
        {u"1cm"_s, {}, true, 10, false},
        {u"1in"_s, {}, true, 25.4, false},
        {u"72pt"_s, {}, true, 25.4, false},
        {u"96px"_s, {}, true, 25.4, false},
        {u"96"_s, {}, true, 25.4, false},
        {u"0mm"_s, {}, true, 0, false},
        {u"RightMargin:3mm"_s, u"RightMargin"_s, true, 3, true},
        {u"rightmargin: 3mm"_s, u"RightMargin"_s, true, 3, true},
        {u"BottomMargin:5mm"_s, u"BottomMargin"_s, true, 5, true},
        {u"60mm"_s, u"RightMargin"_s, true, 60, false},
        {u"BottomMargin:5mm"_s, u"RightMargin"_s, false, 0, false},
        {u"RightMargin:3mm"_s, {}, false, 0, false},
        {u"mm"_s, {}, false, 0, false},
        {u""_s, {}, false, 0, false},
        {u"-1mm"_s, {}, true, -1, false},
        {u"+2mm"_s, {}, true, 2, false},
        {u"RightMargin:-2mm"_s, u"RightMargin"_s, true, -2, true},
        {u"--1mm"_s, {}, false, 0, false},
        {u"1e3mm"_s, {}, false, 0, false},
        {u"3 furlongs"_s, {}, false, 0, false},
        {u"RightMargin:"_s, u"RightMargin"_s, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // A keyword prefix is accepted only when that keyword is passed. The name matches without
        // regard to case, a space may follow the colon, and the prefix sets edge. A plain length
        // is still accepted with a keyword and leaves edge false. A wrong or unrequested prefix, a
        // double sign, an exponent, an unknown unit or nothing after the colon gives no value.
        const auto length = ParsePrintLength(c.text, c.keyword);
        ASSERT_EQ(length.has_value(), c.valid);
        if (c.valid) {
            EXPECT_NEAR(length->mm, c.mm, 1e-9);
            EXPECT_EQ(length->edge, c.edge);
        }
    }
}

// [PRINT] SERVER: host, port (0 = the default) or nothing for a setting that cannot work.
TEST(PrintServer, Forms)
{
    struct Case
    {
        QString text;
        bool valid;
        QString host;
        int port;
    };
    // Empty or blank text is valid, with an empty host and port 0. A port must be digits from 1 to
    // 65535. Text starting with '/' is a socket path taken whole, colons included. Brackets hold
    // an IPv6 host with an optional :port, and bare text with several colons is a host with no
    // port. Inner spaces, a slash elsewhere, an empty host or an unclosed bracket make the setting
    // invalid.
    const Case cases[] = {
        {u""_s, true, u""_s, 0},
        {u"   "_s, true, u""_s, 0},
        {u"printhost"_s, true, u"printhost"_s, 0},
        {u" printhost:8631 "_s, true, u"printhost"_s, 8631},
        {u"192.168.1.20:631"_s, true, u"192.168.1.20"_s, 631},
        {u"/run/cups/cups.sock"_s, true, u"/run/cups/cups.sock"_s, 0},
        {u"/tmp/a:b/cups.sock"_s, true, u"/tmp/a:b/cups.sock"_s, 0},
        {u"[::1]:631"_s, true, u"::1"_s, 631},
        {u"[fe80::1]"_s, true, u"fe80::1"_s, 0},
        {u"fe80::1"_s, true, u"fe80::1"_s, 0},
        {u"printhost:65535"_s, true, u"printhost"_s, 65535},
        {u"printhost:"_s, false, {}, 0},
        {u"printhost:0"_s, false, {}, 0},
        {u"printhost:65536"_s, false, {}, 0},
        {u"printhost:-5"_s, false, {}, 0},
        {u"printhost:ipp"_s, false, {}, 0},
        {u":631"_s, false, {}, 0},
        {u"[::1"_s, false, {}, 0},
        {u"[::1]631"_s, false, {}, 0},
        {u"[]:631"_s, false, {}, 0},
        {u"print host"_s, false, {}, 0},
        {u"cups/sock"_s, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const auto server = ParsePrintServer(c.text);
        ASSERT_EQ(server.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(server->host, c.host);
            EXPECT_EQ(server->port, c.port);
        }
    }
}

// Records each command and, when throws is set, throws PrintError only after recording it, so a
// failed send still counts as sent.
class RecordingPort : public ICashDrawerPort
{
public:
    QList<QByteArray> sent;
    bool throws = false;
    void sendToDrawer(const QByteArray& bytes) override
    {
        sent.append(bytes);
        if (throws)
            throw PrintError("没有默认打印机");
    }
};

TEST(CashDrawer, SendsThePulseCommandOnceAndShowsAFailure)
{
    RecordingPort port;
    FakeDialogs dialogs;
    shopshell::OpenCashDrawer(port, dialogs);
    ASSERT_EQ(port.sent.size(), 1);
    EXPECT_EQ(port.sent[0], QByteArray("\x1b\x70\x00\x3c\xff", 5));
    EXPECT_TRUE(dialogs.shown.isEmpty());
    port.throws = true;
    // OpenCashDrawer catches the PrintError and shows it as an Error dialog with a fixed prefix
    // before the message. It does not retry: the port sees exactly one more send.
    EXPECT_NO_THROW(shopshell::OpenCashDrawer(port, dialogs));
    EXPECT_EQ(port.sent.size(), 2);
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0].kind, FakeDialogs::Shown::Error);
    EXPECT_EQ(dialogs.shown[0].text, u"钱箱未打开：没有默认打印机"_s);
}

// A 10 x 3 picture in bands of 2 rows: two raster images, the rows as given, then the
// feed, the cut and the drawer pulse as set.
TEST(EscPos, ExactBytesOfASmallPicture)
{
    // A width of 10 dots rounds up to 2 bytes a row, so bits holds 3 rows of 2 bytes, one row
    // after another.
    shopshell::MonoBitmap picture;
    picture.width = 10;
    picture.height = 3;
    picture.bits = QByteArray::fromHex("ffc0"
                                       "8040"
                                       "aa80");
    shopshell::EscPosSettings settings;
    settings.band = 2;
    // With band 2 the 3 rows go as two images, of 2 rows and then 1 row. Each header gives 2 bytes
    // a row and the row count, low byte first. With default settings the bytes end with the four
    // cut bytes and no feed.
    EXPECT_EQ(shopshell::EscPosReceipt(picture, settings).toHex(' '),
              QByteArray("1b 40 "
                         "1d 76 30 00 02 00 02 00 ff c0 80 40 "
                         "1d 76 30 00 02 00 01 00 aa 80 "
                         "1d 56 42 00"));
    // Band 256 exceeds the height, so one image of 3 rows is sent. feedLines adds a 3-byte feed
    // carrying its count before the cut, and drawerAfter appends the same five bytes
    // OpenCashDrawer sends.
    settings.feedLines = 3;
    settings.drawerAfter = true;
    settings.band = 256;
    EXPECT_EQ(shopshell::EscPosReceipt(picture, settings).toHex(' '),
              QByteArray("1b 40 1d 76 30 00 02 00 03 00 ff c0 80 40 aa 80 "
                         "1b 64 03 1d 56 42 00 1b 70 00 3c ff"));
    // With cut off, no feed and no drawer, nothing follows the image data.
    settings.cut = false;
    settings.feedLines = 0;
    settings.drawerAfter = false;
    EXPECT_EQ(shopshell::EscPosReceipt(picture, settings).toHex(' '),
              QByteArray("1b 40 1d 76 30 00 02 00 03 00 ff c0 80 40 aa 80"));
    // A wide, tall picture: x and y as two bytes each, low byte first.
    shopshell::MonoBitmap wide;
    // 576 dots make 72 (0x48) bytes a row. At the default band of 256, the 300 rows split into 256
    // (00 01) and 44 (2c 00).
    wide.width = 576;
    wide.height = 300;
    wide.bits = QByteArray(72 * 300, '\x01');
    const QByteArray bytes = shopshell::EscPosReceipt(wide, shopshell::EscPosSettings{});
    EXPECT_EQ(bytes.mid(2, 8).toHex(' '), QByteArray("1d 76 30 00 48 00 00 01"));
    EXPECT_EQ(bytes.mid(2 + 8 + 72 * 256, 8).toHex(' '), QByteArray("1d 76 30 00 48 00 2c 00"));
    // 2 leading bytes, two 8-byte headers, 72 * 300 data bytes and 4 cut bytes; the default
    // settings add no feed or drawer bytes.
    EXPECT_EQ(bytes.size(), 2 + 8 + 72 * 256 + 8 + 72 * 44 + 4);
}

TEST(EscPos, SettingsAndTheirDefaults)
{
    struct Case
    {
        const char* what;
        QMap<QString, QString> ini;
        shopshell::EscPosSettings expected;
    };
    // Each value is trimmed and read as a number. A value out of its range, or one that is not a
    // number, falls back to the default: DOTS 0, BAND 5000 and FEED -1 are ignored, and CUT and
    // DRAWERAFTER accept only 0 or 1.
    const Case cases[] = {
        {"nothing set: the defaults",
         {},
         {.dots = 576, .band = 256, .feedLines = 0, .cut = true, .drawerAfter = false}},
        {"every key set",
         {{u"DOTS"_s, u"384"_s},
          {u"BAND"_s, u" 24 "_s},
          {u"FEED"_s, u"4"_s},
          {u"CUT"_s, u"0"_s},
          {u"DRAWERAFTER"_s, u"1"_s}},
         {.dots = 384, .band = 24, .feedLines = 4, .cut = false, .drawerAfter = true}},
        {"out of range or no number: the default",
         {{u"DOTS"_s, u"0"_s},
          {u"BAND"_s, u"5000"_s},
          {u"FEED"_s, u"-1"_s},
          {u"CUT"_s, u"yes"_s},
          {u"DRAWERAFTER"_s, u"2"_s}},
         {.dots = 576, .band = 256, .feedLines = 0, .cut = true, .drawerAfter = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const shopshell::EscPosSettings settings =
            shopshell::ReadEscPosSettings([&c](const QString& key) { return c.ini.value(key); });
        EXPECT_EQ(settings.dots, c.expected.dots);
        EXPECT_EQ(settings.band, c.expected.band);
        EXPECT_EQ(settings.feedLines, c.expected.feedLines);
        EXPECT_EQ(settings.cut, c.expected.cut);
        EXPECT_EQ(settings.drawerAfter, c.expected.drawerAfter);
    }
    // Queue names are split on commas, trimmed, and stripped of empty entries; empty text gives an
    // empty list.
    EXPECT_EQ(shopshell::EscPosQueueNames(u" Receipt-1 ,,Bar ,"_s),
              (QStringList{u"Receipt-1"_s, u"Bar"_s}));
    EXPECT_TRUE(shopshell::EscPosQueueNames(u""_s).isEmpty());
}

TEST(PrinterReasons, EachCauseInWords)
{
    // "none" and media-low-report give no text. Several reasons are joined with a full-width
    // comma, and reasons that map to the same text appear once: media-empty-error and media-needed
    // both give the paper message. An unknown reason is named with its -error ending removed.
    const std::pair<QStringList, QString> cases[] = {
        {{u"none"_s}, u""_s},
        {{u"media-low-report"_s}, u""_s},
        {{u"offline-report"_s}, u"打印机离线"_s},
        {{u"offline"_s}, u"打印机离线"_s},
        {{u"connecting-to-device"_s}, u"连接不上打印机"_s},
        {{u"media-empty-error"_s}, u"打印机缺纸"_s},
        {{u"media-empty-warning"_s}, u"打印机缺纸"_s},
        {{u"media-needed"_s}, u"打印机缺纸"_s},
        {{u"door-open-report"_s}, u"打印机盖未关好"_s},
        {{u"cover-open-error"_s}, u"打印机盖未关好"_s},
        {{u"media-jam-error"_s}, u"打印机卡纸"_s},
        {{u"paused"_s}, u"打印机已暂停"_s},
        {{u"media-empty-error"_s, u"door-open-warning"_s, u"media-needed"_s},
         u"打印机缺纸，打印机盖未关好"_s},
        {{u"com.example-overheated-error"_s}, u"打印机报告 com.example-overheated"_s},
    };
    for (const auto& [reasons, text] : cases)
        EXPECT_EQ(shopshell::PrinterReasonsText(reasons), text) << reasons.join(u',').toStdString();
}

TEST(ReceiptPaper, NarrowestThenShortestThatHolds)
{
    using shopshell::PaperSize;
    // The sizes are listed unsorted. r80x3276 comes before the shorter 80 mm rolls, yet it is
    // chosen only when nothing shorter holds the length.
    const QList<PaperSize> sizes = {
        {u"a4"_s, 210, 297},     {u"r80x3276"_s, 80, 3276}, {u"r80x100"_s, 80, 100},
        {u"r80x200"_s, 80, 200}, {u"r58x200"_s, 58, 200},
    };
    struct Case
    {
        double width, length;
        QString chosen;
    };
    // For 76 x 150, the sizes at least 76 wide are the three 80 mm rolls and a4. The narrowest
    // width is 80, and among lengths 100, 200 and 3276 the shortest holding 150 is 200. A width of
    // exactly 80 still fits r80, and 100 leaves only a4.
    const Case cases[] = {
        {76, 150, u"r80x200"_s},  {76, 60, u"r80x100"_s},
        {76, 100, u"r80x100"_s},  {76, 200.3, u"r80x200"_s}, // within half a millimetre
        {76, 201, u"r80x3276"_s}, {76, 5000, u"r80x3276"_s}, // longer than all: the longest
        {80, 150, u"r80x200"_s},  {100, 150, u"a4"_s},
        {58, 150, u"r58x200"_s},  {250, 150, u"a4"_s}, // none wide enough: the widest
    };
    for (const Case& c : cases) {
        const auto chosen = shopshell::ChooseReceiptPaper(sizes, c.width, c.length);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->name, c.chosen) << c.width << "x" << c.length;
    }
    // An empty size list is the only case here with no result.
    EXPECT_FALSE(shopshell::ChooseReceiptPaper({}, 76, 100).has_value());
}

} // namespace
