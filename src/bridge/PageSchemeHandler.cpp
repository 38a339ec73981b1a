#include "PageSchemeHandler.h"

#include "cards/CardAccess.h"
#include "print/Printing.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace shopshell {

// What a worker thread needs; shared so that a worker still running when the handler goes
// away keeps it alive.
struct PageSchemeHandler::Devices : IPageServices
{
    std::function<QString(const QString&)> cardReader;
    IPrinting* printer = nullptr;
    NoPrinting noPrinting;

    // Worker functions never send messages.
    void sendPageMessage(PageMessage) override { throw std::logic_error("no main thread"); }
    QString readCardNo(const QString& defaultCardType) override
    {
        return cardReader(defaultCardType);
    }
    IPrinting& printing() override { return printer ? *printer : noPrinting; }
};

PageSchemeHandler::PageSchemeHandler(IPageHost* host, PageDevices devices, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), m_host(host), m_devices(std::make_shared<Devices>()),
      m_handler(*this)
{
    m_devices->cardReader = devices.readCardNo
                                ? std::move(devices.readCardNo)
                                : std::function<QString(const QString&)>(
                                      [](const QString& t) { return ReadCardNo(t); });
    m_devices->printer = devices.printing;
}

PageSchemeHandler::~PageSchemeHandler()
{
    m_workers.cancel();
    // Whatever still waits gets undefined rather than hanging the page.
    if (m_onWorker)
        answer(m_onWorker->job, std::nullopt);
    for (const Call& call : m_waiting)
        answer(call.job, std::nullopt);
}

QString PageSchemeHandler::originKey(const QUrl& url)
{
    return pageOrigin(url);
}

bool PageSchemeHandler::originAllowed(const QUrl& initiator) const
{
    const QString caller = originKey(initiator);
    if (caller.isEmpty() || !m_host)
        return false;
    const QStringList allowed = m_host->allowedOrigins();
    for (const QString& origin : allowed) {
        if (originKey(QUrl(origin.trimmed())) == caller)
            return true;
    }
    return false;
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    // Only what the engine itself reports decides: the method and the caller's origin.
    if (job->requestMethod() != "GET" || !originAllowed(job->initiator())) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QUrl url = job->requestUrl();
    Call call;
    call.job = job;
    call.name = url.path(QUrl::FullyDecoded);
    QJsonParseError error{};
    const QJsonDocument arguments =
        QJsonDocument::fromJson(url.query(QUrl::FullyDecoded).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !arguments.isArray() ||
        !RegisterPageFunctions().contains(call.name)) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    call.arguments = arguments.array();
    m_waiting.push_back(std::move(call));
    startNext();
    reportCallsInProgress();
}

void PageSchemeHandler::reportCallsInProgress()
{
    const int count = int(m_waiting.size()) + (m_busy ? 1 : 0);
    if (count == m_reportedCalls)
        return;
    m_reportedCalls = count;
    if (m_host)
        m_host->pageCallsInProgress(count);
}

void PageSchemeHandler::startNext()
{
    while (!m_busy && !m_waiting.empty()) {
        Call call = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (!call.job)
            continue; // the engine gave up the request: nobody waits for it
        switch (pageCallPlace(call.name)) {
        case PageCallPlace::Immediate:
            answer(call.job, m_handler.Execute(call.name, call.arguments));
            break;
        case PageCallPlace::MainThread:
            // Run outside the engine's request notification, so that a modal window shown
            // by the host does not hold up the engine.
            m_busy = true;
            QMetaObject::invokeMethod(
                this, [this, call] { runOnMainThread(call); }, Qt::QueuedConnection);
            break;
        case PageCallPlace::Worker:
            m_busy = true;
            runOnWorker(call);
            break;
        }
    }
    reportCallsInProgress();
}

void PageSchemeHandler::runOnMainThread(const Call& call)
{
    std::optional<QString> result;
    if (call.job)
        result = m_handler.Execute(call.name, call.arguments);
    answer(call.job, result);
    callDone();
}

void PageSchemeHandler::runOnWorker(const Call& call)
{
    m_onWorker = call;
    std::shared_ptr<Devices> devices = m_devices;
    m_workers.post(
        [this, devices, call]() -> BackgroundWork::Then {
            TMyV8Handler handler(*devices);
            std::optional<QString> result = handler.Execute(call.name, call.arguments);
            // Back on the main thread: the reply and the next call.
            return [this, call, result] {
                m_onWorker.reset();
                answer(call.job, result);
                callDone();
            };
        },
        [this, call](const QString&) {
            m_onWorker.reset();
            answer(call.job, std::nullopt);
            callDone();
        });
}

void PageSchemeHandler::callDone()
{
    m_busy = false;
    reportCallsInProgress();
    // The next call starts from the event loop, not from inside this one's stack.
    QMetaObject::invokeMethod(this, &PageSchemeHandler::startNext, Qt::QueuedConnection);
}

void PageSchemeHandler::answer(const QPointer<QWebEngineUrlRequestJob>& job,
                               const std::optional<QString>& result)
{
    if (!job)
        return;
    if (!result) {
        // The page function turns a failed request into undefined.
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    auto* body = new QBuffer(job);
    body->setData(result->toUtf8());
    body->open(QIODevice::ReadOnly);
    job->reply("text/plain;charset=utf-8", body);
}

void PageSchemeHandler::sendPageMessage(PageMessage message)
{
    if (m_host)
        m_host->handlePageMessage(message);
}

QString PageSchemeHandler::readCardNo(const QString& defaultCardType)
{
    return m_devices->readCardNo(defaultCardType);
}

IPrinting& PageSchemeHandler::printing()
{
    return m_devices->printing();
}

} // namespace shopshell
