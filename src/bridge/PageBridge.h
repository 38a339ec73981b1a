#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QWebEngineProfile;

namespace shopshell {

class IPrinting;

// What the page functions need of the main window.
class IPageHost
{
public:
    virtual ~IPageHost() = default;
    // Handles one page message (PageSlots.h) synchronously on the main thread; the page
    // waits until it returns. It may show a modal window (a nested event loop): page calls
    // that arrive meanwhile wait and run after it. Errors are reported by the host's own
    // error display.
    virtual void handlePageMessage(int message) = 0;
    // Origins ("scheme://host[:port]", a trailing slash or path is ignored) whose frames
    // get answers; every other caller gets undefined. Asked on every call, on the main
    // thread: keep it cheap.
    virtual QStringList allowedOrigins() const = 0;
    // How many page function calls are waiting for their answer, each time it changes (on
    // the main thread). While one is, the page is blocked on purpose (a device window may
    // be open for minutes) and cannot run other scripts.
    virtual void pageCallsInProgress(int count) { Q_UNUSED(count); }
};

// The devices behind the page functions. Empty members take the program's own:
// ReadCardNo (cards/CardAccess.h) and NoPrinting (Printing.h: every printing call gives
// the page undefined).
struct PageDevices
{
    // The card number for `LoadIC`; runs on a worker thread.
    std::function<QString(const QString& defaultCardType)> readCardNo;
    // `GetPrinter` (on a worker thread) and `QPrint` (on the main thread). Must outlive
    // the profile: the profile's handler waits, as it goes, for a call still running on a
    // worker, so the profile goes first and then the services it calls.
    IPrinting* printing = nullptr;
};

// The origin of an address or origin text as the page functions compare it:
// "scheme://host:port" with the scheme's default port filled in and an IPv6 host in
// brackets (e.g. "http://[::1]:8701"); "" for an address without a host (opaque origins,
// files, data). The main window builds its allowed origins with it, so what it allows and
// what the bridge checks never differ in form.
QString pageOrigin(const QUrl& url);

// The URL scheme through which the page functions reach the program.
inline const QString kPageSchemeName = QStringLiteral("shopshell");

// Registers the page functions' URL scheme. Must run before the application object is
// created.
void registerPageScheme();

// Puts the fourteen page functions on every frame of every page of `profile` and routes
// their calls to `host`. Both must outlive the pages. Call once per profile.
void installPageBridge(QWebEngineProfile* profile, IPageHost* host, PageDevices devices = {});

// The script that defines the page functions (injected into every frame).
QString pageFunctionScript();

} // namespace shopshell
