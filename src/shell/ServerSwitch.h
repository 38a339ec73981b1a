#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace shopshell {

// The move from one of the two servers to the other ("服务器1" / "服务器2") while a page of
// the web application is open. The page shown hands its session token over (through its
// GetToken call); the new server's first page then gets the token in its session storage and
// opens the index, or, without a token, the login page. A page that cannot hand a token over
// (a foreign page, the engine's error page) makes the new server's login page open at once.
class ServerSwitch
{
public:
    // What the switch does with the browser, and what it asks of the page shown.
    struct Browser
    {
        std::function<void(const QUrl& address)> load;
        std::function<void(const QString& script)> execute;
        // Puts `token` into the session storage of the page shown, when that page is the
        // server of `address`, then opens `address`.
        std::function<void(const QString& token, const QString& address)> storeTokenThenOpen;
        // The page shown loaded from exactly the origin of `serverAddress`.
        std::function<bool(const QString& serverAddress)> showsServer;
        // The page shown loaded from one of the configured servers.
        std::function<bool()> showsConfiguredServer;
        // The session token handed over ("" when none).
        std::function<QString()> token;
        // The "t=" time stamp that keeps cached pages out.
        std::function<QString()> stamp;
    };

    explicit ServerSwitch(Browser browser);

    // Moves to the server at `serverAddress` (its folder address, ending in "/").
    void begin(const QString& serverAddress);
    // A main-frame load has ended. True when the switch took it (a switch was pending):
    // the window then does nothing else with it.
    bool loadEnded();
    // A switch waits for the new server's first page.
    bool pending() const { return m_pending; }
    void cancel() { m_pending = false; }

private:
    QUrl loginPage() const;

    Browser m_browser;
    QString m_server;
    bool m_pending = false;
};

} // namespace shopshell
