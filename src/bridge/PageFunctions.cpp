/*
 * Answers the page functions called from page scripts. Execute logs each call and turns any
 * exception into undefined, and run picks the function by name. Device results come back through
 * shared result slots: a function clears its slot, sends a page message whose main-window handler
 * fills it, then reads it. pageCallPlace tells callers where a name's work belongs.
 */
#include "PageFunctions.h"

#include "common/SupportLog.h"
#include "common/TextHelpers.h"
#include "print/Printing.h"

#include <QJsonValue>

using namespace Qt::StringLiterals;

namespace shopshell {

namespace {

// The key table handed to the page: not JSON (single quotes), kept as it is.
const QString kKeyTable =
    u"{'F5':'F5','F6':'F6','F7':'F7','F8':'F8','F9':'F9','F10':'Ctrl+F10','F11':'F11','F12':'F12'}"_s;

// QPrint needs this many leading string arguments, which become the receipt texts.
constexpr int kPrintArgumentCount = 11;

// The first argument when it is a script string.
std::optional<QString> stringArgument(const QJsonArray& arguments)
{
    // A number, null or missing first argument gives nullopt, and the caller answers undefined
    // without doing any work.
    if (arguments.isEmpty() || !arguments.at(0).isString())
        return std::nullopt;
    return arguments.at(0).toString();
}

} // namespace

QStringList RegisterPageFunctions()
{
    return {u"LoadIC"_s,      u"LoadPic"_s, u"GetFinger"_s, u"VFinger"_s, u"VPic"_s,
            u"VKQ"_s,         u"GetSeri"_s, u"GetVer"_s,    u"GetKeys"_s, u"GetPrinter"_s,
            u"OpenCashBox"_s, u"QPrint"_s,  u"QUpdate"_s,   u"GetToken"_s};
}

PageCallPlace pageCallPlace(const QString& name)
{
    // Card reading and the printer list are slow and go to a worker. An unknown name is Immediate,
    // so it fails at once without a thread switch.
    if (name == u"LoadIC"_s || name == u"GetPrinter"_s)
        return PageCallPlace::Worker;
    if (name == u"GetVer"_s || name == u"GetKeys"_s || !RegisterPageFunctions().contains(name))
        return PageCallPlace::Immediate;
    return PageCallPlace::MainThread;
}

std::optional<QString> TMyV8Handler::Execute(const QString& name,
                                             const QJsonArray& arguments) noexcept
{
    const supportlog::PageCall logged(name, arguments);
    try {
        return logged.done(run(name, arguments));
    } catch (const std::exception& e) {
        logged.failed(e.what());
        return std::nullopt;
    } catch (...) {
        // A page function never raises a script error: the page gets undefined.
        logged.failed(nullptr);
        return std::nullopt;
    }
}

std::optional<QString> TMyV8Handler::run(const QString& name, const QJsonArray& arguments)
{
    if (name == u"LoadIC"_s) {
        const auto kind = stringArgument(arguments);
        if (!kind)
            return std::nullopt;
        QString cardType;
        // Kind "2" asks for card type "0" and "3" for "1"; any other kind reads with an empty
        // default type.
        if (*kind == u"2"_s)
            cardType = u"0"_s;
        else if (*kind == u"3"_s)
            cardType = u"1"_s;
        return m_services.readCardNo(cardType);
    }
    if (name == u"LoadPic"_s) {
        // The slot is cleared before the message, so the page gets "" rather than an earlier
        // picture when the handler leaves it empty.
        g_strPicBase64.clear();
        m_services.sendPageMessage(WM_PAGE_LOADPIC);
        return g_strPicBase64;
    }
    if (name == u"VPic"_s) {
        g_strPicBase64.clear();
        m_services.sendPageMessage(WM_PAGE_VPIC);
        return g_strPicBase64;
    }
    if (name == u"GetFinger"_s) {
        g_strFinger.clear();
        m_services.sendPageMessage(WM_PAGE_GETFINGER);
        return g_strFinger;
    }
    if (name == u"VFinger"_s) {
        // Cleared before the token check, so a call without a token empties the slot too.
        g_strHYID.clear();
        const auto token = stringArgument(arguments);
        if (!token)
            return std::nullopt;
        g_strToken = *token;
        m_services.sendPageMessage(WM_PAGE_VFINGER);
        return g_strHYID;
    }
    if (name == u"VKQ"_s) {
        const auto token = stringArgument(arguments);
        if (!token)
            return std::nullopt;
        g_strToken = *token;
        m_services.sendPageMessage(WM_PAGE_VKQ);
        return std::nullopt;
    }
    if (name == u"GetSeri"_s) {
        m_services.sendPageMessage(WM_PAGE_GETSERI);
        return g_strSeri;
    }
    if (name == u"GetVer"_s)
        return QString::number(AppVersion);
    if (name == u"GetKeys"_s)
        return kKeyTable;
    if (name == u"GetPrinter"_s)
        return m_services.printing().GetPrinterOptions();
    if (name == u"QUpdate"_s) {
        m_services.sendPageMessage(WM_PAGE_QUPDATE);
        return std::nullopt;
    }
    if (name == u"OpenCashBox"_s) {
        m_services.sendPageMessage(WM_PAGE_CASHBOX);
        // The empty string tells the page the call ran, unlike the undefined of a failed call.
        return QString();
    }
    if (name == u"QPrint"_s) {
        if (arguments.size() < kPrintArgumentCount)
            return std::nullopt;
        QStringList texts;
        // Only the first eleven arguments are used; one non-string among them gives undefined.
        // PrintReceipt's returned text is dropped, and the page gets "".
        for (int i = 0; i < kPrintArgumentCount; ++i) {
            if (!arguments.at(i).isString())
                return std::nullopt;
            texts.append(arguments.at(i).toString());
        }
        m_services.printing().PrintReceipt(texts);
        return QString();
    }
    if (name == u"GetToken"_s) {
        const auto token = stringArgument(arguments);
        if (!token)
            return std::nullopt;
        g_strToken = *token;
        m_services.sendPageMessage(WM_PAGE_GETTOKEN);
        return QString();
    }
    return std::nullopt;
}

} // namespace shopshell
