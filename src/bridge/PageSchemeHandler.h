#pragma once

#include "PageBridge.h"
#include "PageFunctions.h"
#include "common/BackgroundWork.h"

#include <QJsonArray>
#include <QPointer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

#include <deque>
#include <memory>
#include <optional>

namespace shopshell {

// Answers the page functions' requests. A request names the function in the URL path and
// carries the arguments as a JSON array in the query. Calls run one at a time in the
// order they arrive: a call that arrives while another is under way waits for it, so a
// message handler with a modal window is never entered twice. Quick functions answer at
// once; the others answer later, and the engine keeps working meanwhile.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler, private IPageServices
{
    Q_OBJECT

public:
    PageSchemeHandler(IPageHost* host, PageDevices devices, QObject* parent = nullptr);
    // Waits for device work still running on the worker (each such call has its own time
    // limits), so the services it uses may go right after this handler, that is right
    // after the profile that owns it; a call left unanswered gets undefined.
    ~PageSchemeHandler() override;

    void requestStarted(QWebEngineUrlRequestJob* job) override;

    // "scheme://host:port" of an origin or address, with the scheme's default port filled
    // in; "" for an address without a host (opaque origins, files, data).
    static QString originKey(const QUrl& url);

private:
    struct Call
    {
        QPointer<QWebEngineUrlRequestJob> job;
        QString name;
        QJsonArray arguments;
    };
    struct Devices;

    void startNext();
    void runOnMainThread(const Call& call);
    void runOnWorker(const Call& call);
    void callDone();
    // Tells the host how many calls wait for their answer, when that changed.
    void reportCallsInProgress();
    static void answer(const QPointer<QWebEngineUrlRequestJob>& job,
                       const std::optional<QString>& result);
    bool originAllowed(const QUrl& initiator) const;

    void sendPageMessage(PageMessage message) override;
    QString readCardNo(const QString& defaultCardType) override;
    IPrinting& printing() override;

    IPageHost* m_host;
    std::shared_ptr<Devices> m_devices;
    TMyV8Handler m_handler;
    std::deque<Call> m_waiting;
    bool m_busy = false;
    int m_reportedCalls = 0;
    // The call on the worker, until its answer is given.
    std::optional<Call> m_onWorker;
    // The worker of this handler's device calls (going down waits for it and for nothing
    // else). Last: it goes first.
    BackgroundWork m_workers{this};
};

} // namespace shopshell
