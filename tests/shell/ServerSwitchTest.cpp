// The move to the other server: the page shown hands its token over, the new server's first
// page gets it and opens the index; pages that cannot hand it over lead to the login page.
#include "shell/ServerSwitch.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <vector>

using namespace Qt::StringLiterals;
using shopshell::ServerSwitch;

namespace {

// What the page shows when a step happens.
enum class Page
{
    // The page at kNew; only here does showsServer report true, and only for exactly that address.
    NewServer,
    // A page of the configured old server: showsConfiguredServer is true, showsServer false.
    OtherServer,
    // A page of neither server; both checks report false.
    Foreign
};

struct Case
{
    // Given to SCOPED_TRACE so that a failing expectation names its case.
    const char* what;
    Page atStart;            // when the menu command comes
    QString token;           // handed over by the old server's page
    std::vector<Page> loads; // the load ends that follow
    QStringList actions;     // what the switch did with the browser, in order
    // Whether the switch still waits for the new server after the last load end in loads.
    bool pendingAtEnd;
};

// Passed to begin and compared as an exact string by showsServer; the expected addresses extend it
// with index.html or login.html.
const QString kNew = u"http://new.test/app/"_s;

} // namespace

TEST(ServerSwitch, FromTheMenuCommandToTheNewServersPage)
{
    // For example, the fourth case ends two Foreign load ends without any action, and only the
    // NewServer one that follows stores the token and opens the index.
    const Case cases[] = {
        {"the token goes to the new server, then its index opens",
         Page::OtherServer,
         u"tok"_s,
         {Page::NewServer},
         {u"execute GetToken"_s, u"store tok http://new.test/app/index.html?v=1&t=T"_s},
         false},
        {"no token: the new server's login page",
         Page::OtherServer,
         u""_s,
         {Page::NewServer},
         {u"execute GetToken"_s, u"load http://new.test/app/login.html?v=1&dk=1&t=T"_s},
         false},
        {"the old server's page again: it handed nothing over, the login page opens",
         Page::OtherServer,
         u"tok"_s,
         {Page::OtherServer},
         {u"execute GetToken"_s, u"load http://new.test/app/login.html?v=1&dk=1&t=T"_s},
         false},
        {"a foreign page meanwhile gets nothing; the switch waits for the new server",
         Page::OtherServer,
         u"tok"_s,
         {Page::Foreign, Page::Foreign, Page::NewServer},
         {u"execute GetToken"_s, u"store tok http://new.test/app/index.html?v=1&t=T"_s},
         false},
        {"a foreign page cannot hand a token over: the login page at once",
         Page::Foreign,
         u"tok"_s,
         {Page::NewServer},
         {u"load http://new.test/app/login.html?v=1&dk=1&t=T"_s},
         false},
        {"still waiting after a foreign page",
         Page::OtherServer,
         u"tok"_s,
         {Page::Foreign},
         {u"execute GetToken"_s},
         true},
    };
    // Each case builds its own switch and action list, so nothing carries over from one case to
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QStringList actions;
        // The lambdas below read this by reference, so changing it before loadEnded changes what
        // the switch sees.
        Page page = c.atStart;
        ServerSwitch sw(ServerSwitch::Browser{
            .load = [&](const QUrl& address) { actions << u"load "_s + address.toString(); },
            .execute =
                [&](const QString& script) {
                    // Any script containing a GetToken( call is recorded as "execute GetToken", so
                    // the expectations do not depend on the rest of the script text.
                    actions << u"execute "_s +
                                   (script.contains(u"GetToken("_s) ? u"GetToken"_s : script);
                },
            .storeTokenThenOpen =
                [&](const QString& token, const QString& address) {
                    actions << u"store "_s + token + u' ' + address;
                },
            .showsServer =
                [&](const QString& address) { return page == Page::NewServer && address == kNew; },
            .showsConfiguredServer = [&] { return page != Page::Foreign; },
            .token = [&] { return c.token; },
            .stamp = [] { return u"T"_s; },
        });
        EXPECT_FALSE(sw.loadEnded()); // nothing pending: the window handles its loads
        sw.begin(kNew);
        for (Page next : c.loads) {
            // Read before the page changes: loadEnded is expected to claim an end exactly when a
            // switch was pending before it, including the end that completes the switch.
            const bool wasPending = sw.pending();
            page = next;
            EXPECT_EQ(sw.loadEnded(), wasPending);
        }
        EXPECT_EQ(actions, c.actions);
        EXPECT_EQ(sw.pending(), c.pendingAtEnd);
    }
}

TEST(ServerSwitch, ACancelledSwitchLeavesTheLoadsToTheWindow)
{
    QStringList actions;
    // showsServer always reports true here, so any load end that the switch still claimed would go
    // on to store the token and open the index.
    ServerSwitch sw(ServerSwitch::Browser{
        .load = [&](const QUrl& address) { actions << address.toString(); },
        .execute = [&](const QString&) { actions << u"script"_s; },
        .storeTokenThenOpen = [&](const QString&, const QString& a) { actions << a; },
        .showsServer = [](const QString&) { return true; },
        .showsConfiguredServer = [] { return true; },
        .token = [] { return u"tok"_s; },
        .stamp = [] { return u"T"_s; },
    });
    sw.begin(kNew);
    ASSERT_TRUE(sw.pending());
    // After cancel the next load end is not claimed, and only the script sent by begin was
    // recorded.
    sw.cancel();
    EXPECT_FALSE(sw.loadEnded());
    EXPECT_EQ(actions, QStringList{u"script"_s});
}
