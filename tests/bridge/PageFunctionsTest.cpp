/*
 * Tests the dispatcher that turns a page function call (a name plus JSON arguments) into an
 * answer, with no browser involved. TMyV8Handler::Execute is driven directly, and its std::nullopt
 * result stands for the page's undefined. RecordingServices plays the main window, the card reader
 * and the printer at once: it records every message, card read and receipt, and lets each test
 * script what a message handler does to the shared global slots. Those slots are process-wide, so
 * the fixture empties them before and after each test.
 */
#include "bridge/PageFunctions.h"
#include "bridge/PageSlots.h"
#include "print/Printing.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

using namespace Qt::StringLiterals;
using shopshell::IPageServices;
using shopshell::IPrinting;
using shopshell::PageMessage;
using shopshell::TMyV8Handler;

namespace {

// Records what the functions asked for; each message's handler can be scripted to write a
// slot or throw, the way the main window's handlers do.
class RecordingServices : public IPageServices, public IPrinting
{
public:
    std::vector<int> messages;
    // Runs after the message and the token are recorded, so a test can write a slot or throw as a
    // window handler would.
    std::function<void(PageMessage)> onMessage;
    QStringList cardTypes;
    QString cardNumber = u"12345678"_s;
    bool cardThrows = false;
    QList<QStringList> printed;
    QString printerOptions = u"<option value=\"0\">P</option>"_s;
    // What the slots held when each message arrived.
    QStringList tokensSeen;

    void sendPageMessage(PageMessage message) override
    {
        messages.push_back(message);
        // Snapshot taken at send time; it proves a function stored its token before sending, not
        // after.
        tokensSeen.append(shopshell::g_strToken);
        if (onMessage)
            onMessage(message);
    }
    QString readCardNo(const QString& defaultCardType) override
    {
        cardTypes.append(defaultCardType);
        if (cardThrows)
            throw std::runtime_error("reader gone");
        return cardNumber;
    }
    // The same object answers printing, so receipts land in `printed` without a second recorder.
    IPrinting& printing() override { return *this; }
    QString GetPrinterOptions() override { return printerOptions; }
    QString PrintReceipt(const QStringList& eleven) override
    {
        printed.append(eleven);
        // A non-empty return that QPrint is expected to drop; the tests expect "" from QPrint, so
        // its answer does not come from this value.
        return u"ignored"_s;
    }
};

// The slots are globals shared by every test in the process; a value left by one test would
// otherwise show up in the next.
void clearSlots()
{
    shopshell::g_strToken.clear();
    shopshell::g_strPicBase64.clear();
    shopshell::g_strFinger.clear();
    shopshell::g_strHYID.clear();
    shopshell::g_strSeri.clear();
}

class PageFunctionsTest : public ::testing::Test
{
protected:
    void SetUp() override { clearSlots(); }
    void TearDown() override { clearSlots(); }

    std::optional<QString> call(const QString& name, const QJsonArray& args = {})
    {
        return handler.Execute(name, args);
    }

    RecordingServices services;
    // Built after `services` because members initialise in declaration order, and the handler
    // holds that object.
    TMyV8Handler handler{services};
};

// Gives "1" to "11", so the last element is "11" and the receipt tests can check that the eleventh
// argument arrived.
QJsonArray elevenStrings()
{
    QJsonArray a;
    for (int i = 0; i < 11; ++i)
        a.append(QString::number(i + 1));
    return a;
}

} // namespace

TEST(PageFunctionNames, FourteenInPageOrder)
{
    const QStringList expected{u"LoadIC"_s,  u"LoadPic"_s,    u"GetFinger"_s,   u"VFinger"_s,
                               u"VPic"_s,    u"VKQ"_s,        u"GetSeri"_s,     u"GetVer"_s,
                               u"GetKeys"_s, u"GetPrinter"_s, u"OpenCashBox"_s, u"QPrint"_s,
                               u"QUpdate"_s, u"GetToken"_s};
    EXPECT_EQ(shopshell::RegisterPageFunctions(), expected);
}

TEST(PageFunctionNames, PlaceOfWork)
{
    using shopshell::PageCallPlace;
    EXPECT_EQ(shopshell::pageCallPlace(u"LoadIC"_s), PageCallPlace::Worker);
    EXPECT_EQ(shopshell::pageCallPlace(u"GetPrinter"_s), PageCallPlace::Worker);
    // GetVer and GetKeys answer without a thread hop; as the next line shows, an unknown spelling
    // such as "getver" also falls into Immediate.
    EXPECT_EQ(shopshell::pageCallPlace(u"GetVer"_s), PageCallPlace::Immediate);
    EXPECT_EQ(shopshell::pageCallPlace(u"GetKeys"_s), PageCallPlace::Immediate);
    EXPECT_EQ(shopshell::pageCallPlace(u"getver"_s), PageCallPlace::Immediate);
    for (const auto& name :
         {u"LoadPic"_s, u"VPic"_s, u"GetFinger"_s, u"VFinger"_s, u"VKQ"_s, u"GetSeri"_s,
          u"QUpdate"_s, u"OpenCashBox"_s, u"QPrint"_s, u"GetToken"_s})
        EXPECT_EQ(shopshell::pageCallPlace(name), PageCallPlace::MainThread) << name.toStdString();
}

TEST_F(PageFunctionsTest, VersionAndKeysAnswerOnTheSpot)
{
    EXPECT_EQ(call(u"GetVer"_s), u"49"_s);
    // Extra arguments of any type are ignored here, not refused.
    EXPECT_EQ(call(u"GetVer"_s, {1, u"x"_s}), u"49"_s); // arguments are ignored
    EXPECT_EQ(
        call(u"GetKeys"_s),
        u"{'F5':'F5','F6':'F6','F7':'F7','F8':'F8','F9':'F9','F10':'Ctrl+F10','F11':'F11','F12':'F12'}"_s);
    EXPECT_TRUE(services.messages.empty());
}

TEST_F(PageFunctionsTest, NamesMatchExactly)
{
    for (const auto& name :
         {u"getver"_s, u"GETVER"_s, u"GetVer "_s, u""_s, u"Execute"_s, u"LoadIc"_s, u"qprint"_s})
        EXPECT_EQ(call(name, {u"2"_s}), std::nullopt) << name.toStdString();
    EXPECT_TRUE(services.messages.empty());
    EXPECT_TRUE(services.cardTypes.isEmpty());
}

// A string argument is a script string; numbers, null, booleans, objects and a missing
// argument all fail, and a failed check sends nothing and writes no slot.
TEST_F(PageFunctionsTest, StringArgumentRules)
{
    // Covers a missing argument, a number, null, a boolean, an object and an array holding a
    // string; a QJsonArray is not accepted as a string.
    const std::vector<QJsonArray> bad{
        {}, {2}, {QJsonValue::Null}, {true}, {QJsonObject{}}, {QJsonArray{u"2"_s}}};
    for (const auto& name : {u"LoadIC"_s, u"VFinger"_s, u"VKQ"_s, u"GetToken"_s}) {
        for (const auto& args : bad) {
            shopshell::g_strToken = u"before"_s;
            shopshell::g_strHYID = u"H1"_s;
            EXPECT_EQ(call(name, args), std::nullopt) << name.toStdString();
            EXPECT_EQ(shopshell::g_strToken, u"before"_s);
            // VFinger clears its slot even when its argument is refused.
            EXPECT_EQ(shopshell::g_strHYID, name == u"VFinger"_s ? QString() : u"H1"_s);
        }
    }
    EXPECT_TRUE(services.messages.empty());
    EXPECT_TRUE(services.cardTypes.isEmpty());
}

TEST_F(PageFunctionsTest, LoadICMapsTheCardKind)
{
    // "2" maps to card type "0" and "3" to "1"; anything else, including "" and " 2" with a
    // leading space, maps to "". Extra arguments after the first are ignored.
    const std::vector<std::pair<QJsonArray, QString>> cases{
        {{u"2"_s}, u"0"_s}, {{u"3"_s}, u"1"_s}, {{u"1"_s}, u""_s},
        {{u""_s}, u""_s},   {{u" 2"_s}, u""_s}, {{u"2"_s, 5}, u"0"_s}};
    for (const auto& [args, type] : cases)
        EXPECT_EQ(call(u"LoadIC"_s, args), u"12345678"_s);
    QStringList expected;
    for (const auto& c : cases)
        expected.append(c.second);
    EXPECT_EQ(services.cardTypes, expected);

    services.cardNumber.clear();
    // An empty card number is still a string answer, "", not undefined.
    EXPECT_EQ(call(u"LoadIC"_s, {u"2"_s}), u""_s);
}

// Each window function clears its slot, sends its message and returns the slot as the
// handler left it ("" when the window was closed without OK).
TEST_F(PageFunctionsTest, WindowFunctionsReturnTheirSlot)
{
    struct Case
    {
        QString name;
        QJsonArray args;
        PageMessage message;
        QString* slot;
    };
    const std::vector<Case> cases{
        {u"LoadPic"_s, {}, shopshell::WM_PAGE_LOADPIC, &shopshell::g_strPicBase64},
        {u"VPic"_s, {}, shopshell::WM_PAGE_VPIC, &shopshell::g_strPicBase64},
        {u"GetFinger"_s, {}, shopshell::WM_PAGE_GETFINGER, &shopshell::g_strFinger},
        {u"VFinger"_s, {u"tok"_s}, shopshell::WM_PAGE_VFINGER, &shopshell::g_strHYID},
        {u"GetSeri"_s, {}, shopshell::WM_PAGE_GETSERI, &shopshell::g_strSeri},
    };
    // For LoadPic the slot is set to "stale"; the handler sees "" because LoadPic cleared it
    // before sending, then writes "result", which the call returns. GetSeri's handler sees
    // "stale".
    for (const auto& c : cases) {
        *c.slot = u"stale"_s;
        QString seenBySlot;
        services.onMessage = [&](PageMessage m) {
            EXPECT_EQ(m, c.message);
            seenBySlot = *c.slot;
            *c.slot = u"result"_s;
        };
        services.messages.clear();
        EXPECT_EQ(call(c.name, c.args), u"result"_s) << c.name.toStdString();
        EXPECT_EQ(services.messages, std::vector<int>{c.message});
        // GetSeri leaves clearing to its handler; the others clear before sending.
        EXPECT_EQ(seenBySlot, c.name == u"GetSeri"_s ? u"stale"_s : QString());

        // A handler that leaves the slot empty (window cancelled) gives "", also after an
        // earlier success.
        services.onMessage = [&](PageMessage) { c.slot->clear(); };
        // The second pass proves the answer is read from the slot after the handler ran, not kept
        // from the earlier "result".
        EXPECT_EQ(call(c.name, c.args), u""_s) << c.name.toStdString();
    }
}

TEST_F(PageFunctionsTest, TokenFunctionsStoreTheTokenBeforeSending)
{
    // VKQ gives undefined yet still stores its token and sends its message.
    EXPECT_EQ(call(u"VKQ"_s, {u"t-vkq"_s}), std::nullopt);
    // The extra number after the token is ignored; GetToken answers "".
    EXPECT_EQ(call(u"GetToken"_s, {u"t-get"_s, 7}), u""_s);
    EXPECT_EQ(call(u"VFinger"_s, {u"t-vf"_s}), u""_s);
    EXPECT_EQ(services.messages,
              (std::vector<int>{shopshell::WM_PAGE_VKQ, shopshell::WM_PAGE_GETTOKEN,
                                shopshell::WM_PAGE_VFINGER}));
    EXPECT_EQ(services.tokensSeen, (QStringList{u"t-vkq"_s, u"t-get"_s, u"t-vf"_s}));
    // Each call overwrites the single token slot, so the last one wins.
    EXPECT_EQ(shopshell::g_strToken, u"t-vf"_s);
}

TEST_F(PageFunctionsTest, FunctionsWithoutValue)
{
    // QUpdate and VKQ have no value to give back, while OpenCashBox gives "".
    EXPECT_EQ(call(u"QUpdate"_s), std::nullopt);
    EXPECT_EQ(call(u"VKQ"_s, {u"t"_s}), std::nullopt);
    EXPECT_EQ(call(u"OpenCashBox"_s), u""_s);
    EXPECT_EQ(services.messages,
              (std::vector<int>{shopshell::WM_PAGE_QUPDATE, shopshell::WM_PAGE_VKQ,
                                shopshell::WM_PAGE_CASHBOX}));
}

TEST_F(PageFunctionsTest, PrinterListAndReceipt)
{
    EXPECT_EQ(call(u"GetPrinter"_s), services.printerOptions);

    EXPECT_EQ(call(u"QPrint"_s, elevenStrings()), u""_s);
    ASSERT_EQ(services.printed.size(), 1);
    EXPECT_EQ(services.printed.at(0).size(), 11);
    EXPECT_EQ(services.printed.at(0).at(10), u"11"_s);

    // Twelve arguments: the eleven first are printed.
    QJsonArray twelve = elevenStrings();
    twelve.append(12);
    // The twelfth argument is a number but is not checked, since only the first eleven are used.
    EXPECT_EQ(call(u"QPrint"_s, twelve), u""_s);
    EXPECT_EQ(services.printed.size(), 2);
}

TEST_F(PageFunctionsTest, ReceiptNeedsElevenStrings)
{
    QJsonArray ten = elevenStrings();
    ten.removeLast();
    // Ten strings are too few. Each of the eleven positions is then tried with a number and with
    // null, and any one of them refuses the whole call.
    EXPECT_EQ(call(u"QPrint"_s, ten), std::nullopt);
    for (int i = 0; i < 11; ++i) {
        for (const QJsonValue& bad : {QJsonValue(5), QJsonValue(QJsonValue::Null)}) {
            QJsonArray args = elevenStrings();
            args.replace(i, bad);
            EXPECT_EQ(call(u"QPrint"_s, args), std::nullopt) << i;
        }
    }
    EXPECT_TRUE(services.printed.isEmpty());
}

// Without a printing service nothing is printed, and the page is not told otherwise.
TEST_F(PageFunctionsTest, MissingPrintingGivesUndefined)
{
    struct WithoutPrinting : RecordingServices
    {
        // NoPrinting stands in for an absent printer; both printing functions must then give
        // undefined, not an empty string.
        shopshell::NoPrinting none;
        IPrinting& printing() override { return none; }
    } without;
    TMyV8Handler bare(without);
    EXPECT_EQ(bare.Execute(u"QPrint"_s, elevenStrings()), std::nullopt);
    EXPECT_EQ(bare.Execute(u"GetPrinter"_s, {}), std::nullopt);
    EXPECT_TRUE(without.printed.isEmpty());
}

// An error while a function runs gives undefined, never an exception to the caller; the
// slot stays as the failed work left it.
TEST_F(PageFunctionsTest, ErrorsGiveUndefined)
{
    services.cardThrows = true;
    EXPECT_EQ(call(u"LoadIC"_s, {u"2"_s}), std::nullopt);

    services.onMessage = [](PageMessage) { throw std::runtime_error("window failed"); };
    EXPECT_EQ(call(u"GetFinger"_s), std::nullopt);
    EXPECT_EQ(call(u"GetToken"_s, {u"t"_s}), std::nullopt);
    // The token was stored before the message went out, so it stays "t" after the handler throws.
    EXPECT_EQ(shopshell::g_strToken, u"t"_s);
    // A thrown non-std value is caught too; the call still gives undefined and nothing escapes to
    // the caller.
    services.onMessage = [](PageMessage) { throw 42; };
    EXPECT_EQ(call(u"OpenCashBox"_s), std::nullopt);
}
