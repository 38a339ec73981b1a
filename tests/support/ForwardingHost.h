#pragma once

#include "bridge/PageBridge.h"

namespace shopshell::test {

// Hands the page functions, and the count of calls in progress, to whichever main window the
// test has open; the profile's bridge outlives the windows a test opens in turn.
class ForwardingHost final : public IPageHost
{
public:
    IPageHost* target = nullptr;
    void handlePageMessage(int message) override
    {
        if (target)
            target->handlePageMessage(message);
    }
    QStringList allowedOrigins() const override
    {
        return target ? target->allowedOrigins() : QStringList();
    }
    void pageCallsInProgress(int count) override
    {
        if (target)
            target->pageCallsInProgress(count);
    }
};

} // namespace shopshell::test
