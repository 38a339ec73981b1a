#pragma once

#include <QStringList>

class QWebEngineProfile;

namespace shopshell {

// What the page functions need of the main window.
class IPageHost
{
public:
    virtual ~IPageHost() = default;
    // Handles one page message (PageSlots.h) synchronously on the main thread; the page
    // waits until it returns. Errors are reported by the host's own error display.
    virtual void handlePageMessage(int message) = 0;
    // Origins ("scheme://host[:port]") whose frames get answers; every other caller gets
    // undefined.
    virtual QStringList allowedOrigins() const = 0;
};

// Registers the page functions' URL scheme. Must run before the application object is
// created.
void registerPageScheme();

// Puts the fourteen page functions on every frame of every page of `profile` and routes
// their calls to `host`. Both must outlive the pages.
void installPageBridge(QWebEngineProfile* profile, IPageHost* host);

} // namespace shopshell
