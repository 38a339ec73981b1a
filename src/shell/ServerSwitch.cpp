#include "ServerSwitch.h"

namespace shopshell {
using namespace Qt::StringLiterals;

namespace {

// The page hands its token over: GetToken with the token of its session storage.
const QString kSwitchScript =
    u"var sToken = sessionStorage.getItem(\"token\");GetToken(isNull(sToken)?\"\":sToken);"_s;

} // namespace

ServerSwitch::ServerSwitch(Browser browser) : m_browser(std::move(browser)) {}

QUrl ServerSwitch::loginPage() const
{
    return QUrl(m_server + u"login.html?v=1&dk=1&t="_s + m_browser.stamp());
}

void ServerSwitch::begin(const QString& serverAddress)
{
    m_server = serverAddress;
    if (m_browser.showsConfiguredServer()) {
        // The page hands its token over through GetToken; the load end of the new server's
        // page completes the switch.
        m_pending = true;
        m_browser.execute(kSwitchScript);
    } else {
        // A foreign page or the engine's error page cannot call GetToken: the new server's
        // login page opens at once, with no token carried.
        m_pending = false;
        m_browser.load(loginPage());
    }
}

bool ServerSwitch::loadEnded()
{
    if (!m_pending)
        return false;
    if (m_browser.showsServer(m_server)) {
        // The new server's page: the token (when there is one) goes into its session
        // storage, then its index page opens.
        m_pending = false;
        const QString token = m_browser.token();
        if (!token.isEmpty())
            m_browser.storeTokenThenOpen(token,
                                         m_server + u"index.html?v=1&t="_s + m_browser.stamp());
        else
            m_browser.load(loginPage());
    } else if (m_browser.showsConfiguredServer()) {
        // Another configured server's page (the old one, reloaded): it handed no token over
        // (a page without isNull or GetToken), so the switch would wait for ever. The new
        // server's login page opens, with no token carried.
        m_pending = false;
        m_browser.load(loginPage());
    }
    // A foreign page or the engine's error page gets nothing; the switch stays pending.
    return true;
}

} // namespace shopshell
