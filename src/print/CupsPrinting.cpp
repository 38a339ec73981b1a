#include "CupsPrinting.h"

#include "common/BackgroundWork.h"
#include "common/Clock.h"
#include "common/Dialogs.h"
#include "common/Profile.h"
#include "common/Settings.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace shopshell {

namespace {

constexpr double kMmPerPx = 25.4 / 96;
// Paper added below the measured content, so that rounding in the engine's page layout
// never pushes the last line onto a second page.
constexpr double kSlackMm = 2;
constexpr double kSlackShare = 0.005;
// The engine refuses pages much longer than this; longer receipts continue on more pages.
constexpr double kLongestPaperMm = 3000;
constexpr int kMostCopies = 999;
// A dot is black when its brightness (0 to 255) is below this: grey edges of letters count
// as black, so that thin strokes stay whole on a thermal print.
constexpr int kBlackBelow = 160;
// How long an accepted job is followed, and how often it is looked at.
constexpr int kFollowMs = 60000;
constexpr int kFollowStepMs = 250;
// The exchanges of the job follower wait less: they run while the program may be closing.
constexpr CupsTimeouts kFollowTimeouts{2000, 5000};

const QString kServiceNotAnswering = u"打印服务无响应，请确认打印服务（CUPS）已启动并且可以连接"_s;
// The program quit while an exchange with the print server or a receipt was under way.
const QString kPrintingEnded = u"程序正在退出，未等到打印服务的回答"_s;

QString settingOf(const QString& key)
{
    return profile::read(settingsFile(), u"PRINT"_s, key, QString());
}

// Where connections to the print server go: [PRINT] SERVER of set.ini, read each time;
// empty or missing, the print library's default. Decided on the thread that asks, since
// the library keeps its default per thread, and handed to the connection itself.
struct CupsTarget
{
    QByteArray host;
    int port = 0;
    http_encryption_t encryption = HTTP_ENCRYPTION_IF_REQUESTED;
    QString error; // why there is no server
};

CupsTarget cupsTarget()
{
    CupsTarget target;
    const QString setting = settingOf(u"SERVER"_s);
    const std::optional<PrintServer> server = ParsePrintServer(setting);
    if (!server) {
        target.error = u"打印服务器设置 [PRINT] SERVER=%1 无效"_s.arg(setting);
        return target;
    }
    target.host = QFile::encodeName(server->host);
    if (target.host.isEmpty())
        target.host = cupsServer();
    target.port = server->port > 0 ? server->port : ippPort();
    target.encryption = cupsEncryption();
    return target;
}

// A connection to the print server with bounded waits; closed when it goes out of scope.
class CupsConnection
{
public:
    CupsConnection(const CupsTarget& target, const CupsTimeouts& timeouts)
    {
        if (!target.error.isEmpty()) {
            m_error = target.error;
            return;
        }
        m_http = httpConnect2(target.host.constData(), target.port, nullptr, AF_UNSPEC,
                              target.encryption, 1, timeouts.connectMs, nullptr);
        if (m_http)
            httpSetTimeout(m_http, timeouts.answerMs / 1000.0, nullptr, nullptr);
        else
            m_error = kServiceNotAnswering;
    }
    ~CupsConnection()
    {
        if (m_http)
            httpClose(m_http);
    }
    CupsConnection(const CupsConnection&) = delete;
    CupsConnection& operator=(const CupsConnection&) = delete;

    http_t* http() const { return m_http; }
    // Why there is no connection.
    const QString& error() const { return m_error; }

private:
    http_t* m_http = nullptr;
    QString m_error;
};

QString lastCupsError()
{
    return QString::fromUtf8(cupsLastErrorString());
}

[[noreturn]] void fail(const QString& what)
{
    throw PrintError(what.toStdString());
}

// Runs `work`, an exchange with the print server that may wait for its answer (up to the
// connect and answer timeouts), without holding up the windows: asked on the application's
// thread it runs on a worker while a tracked local loop keeps every window painting and its
// timers running, and the caller (and so the page function that waits for it) goes on when
// the work is done, with its result or its error. Should the program quit first, the
// caller gets a PrintError at once and the exchange ends on its own. Asked on any other
// thread (a page-function worker), it runs in place. `work` owns what it uses.
template <typename Result> Result offWindowThread(std::function<Result()> work)
{
    std::optional<Result> result = runAndWait<Result>(nullptr, std::move(work));
    if (!result)
        fail(kPrintingEnded);
    return std::move(*result);
}

// Whether a failed exchange means the server did not answer (rather than a refusal).
bool serverLost()
{
    const ipp_status_t status = cupsLastError();
    return status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL ||
           status == IPP_STATUS_ERROR_TIMEOUT;
}

// The names of the server's destinations; nothing when the server does not answer.
std::optional<QStringList> destinationNames(const CupsTarget& target, const CupsTimeouts& timeouts)
{
    CupsConnection connection(target, timeouts);
    if (!connection.http())
        return std::nullopt;
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(connection.http(), &dests);
    QStringList names;
    for (int i = 0; i < count; ++i) {
        if (dests[i].instance == nullptr && dests[i].name != nullptr)
            names.append(QString::fromUtf8(dests[i].name));
    }
    cupsFreeDests(count, dests);
    // No destination is an answer too ("not found"); a lost or silent server is not.
    const ipp_status_t status = cupsLastError();
    if (count == 0 && status > IPP_STATUS_OK_EVENTS_COMPLETE &&
        status != IPP_STATUS_ERROR_NOT_FOUND)
        return std::nullopt;
    return names;
}

QByteArray printerUri(const QString& printer)
{
    return CupsPrinterUri(printer);
}

QStringList stringsOf(ipp_t* response, const char* name)
{
    QStringList values;
    ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO);
    for (int i = 0; attribute && i < ippGetCount(attribute); ++i) {
        if (const char* value = ippGetString(attribute, i, nullptr))
            values.append(QString::fromUtf8(value));
    }
    return values;
}

int integerOf(ipp_t* response, const char* name, int fallback)
{
    ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO);
    return attribute ? ippGetInteger(attribute, 0) : fallback;
}

QueueFacts queryQueue(const CupsTarget& target, const QString& printer,
                      const CupsTimeouts& timeouts)
{
    CupsConnection connection(target, timeouts);
    if (!connection.http())
        fail(connection.error());
    static const char* const wanted[] = {
        "printer-state",          "printer-state-reasons", "printer-is-accepting-jobs",
        "printer-make-and-model", "media-supported",       "device-uri",
    };
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerUri(printer).constData());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  int(std::size(wanted)), nullptr, wanted);
    ipp_t* response = cupsDoRequest(connection.http(), request, "/");
    const auto freeResponse = qScopeGuard([response] { ippDelete(response); });
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
        fail(u"找不到打印机 %1"_s.arg(printer));
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE)
        fail(serverLost() ? kServiceNotAnswering
                          : u"打印机 %1 的状态无法读取：%2"_s.arg(printer, lastCupsError()));
    QueueFacts facts;
    facts.state = integerOf(response, "printer-state", IPP_PSTATE_IDLE);
    ipp_attribute_t* accepting =
        ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    facts.accepting = !accepting || ippGetBoolean(accepting, 0);
    facts.reasons = stringsOf(response, "printer-state-reasons");
    const QStringList model = stringsOf(response, "printer-make-and-model");
    facts.raw = !model.isEmpty() && IsRawQueueModel(model.first());
    const QStringList device = stringsOf(response, "device-uri");
    facts.turnsShortPages = TurnsShortPages(model.value(0), device.value(0));
    for (const QString& media : stringsOf(response, "media-supported")) {
        // The range of custom sizes; a driver's own sizes may be named "custom_..." too.
        if (media.startsWith(u"custom_min_"_s) || media.startsWith(u"custom_max_"_s) ||
            media.startsWith(u"roll_min_"_s) || media.startsWith(u"roll_max_"_s)) {
            facts.customSizes = true;
            continue;
        }
        const pwg_media_t* size = pwgMediaForPWG(media.toUtf8().constData());
        if (size && size->width > 0 && size->length > 0)
            facts.sizes.append({media, size->width / 100.0, size->length / 100.0});
    }
    return facts;
}

// Sends one single-document job; gives its id. `options` are name=value pairs.
int submitJob(const CupsTarget& target, const QString& printer, const QString& title,
              const char* format, const QByteArray& data,
              const QList<std::pair<QByteArray, QByteArray>>& options, const CupsTimeouts& timeouts)
{
    CupsConnection connection(target, timeouts);
    http_t* http = connection.http();
    if (!http)
        fail(connection.error());
    const QByteArray name = printer.toUtf8();
    const QByteArray jobTitle = title.isEmpty() ? QByteArray("Untitled") : title.toUtf8();
    int numOptions = 0;
    cups_option_t* cupsOptions = nullptr;
    for (const auto& [key, value] : options)
        numOptions = cupsAddOption(key.constData(), value.constData(), numOptions, &cupsOptions);
    const auto freeOptions = qScopeGuard([&] { cupsFreeOptions(numOptions, cupsOptions); });

    const int jobId =
        cupsCreateJob(http, name.constData(), jobTitle.constData(), numOptions, cupsOptions);
    if (jobId <= 0) {
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
            fail(u"找不到打印机 %1"_s.arg(printer));
        fail(serverLost() ? kServiceNotAnswering
                          : u"打印机 %1 拒绝了打印任务：%2"_s.arg(printer, lastCupsError()));
    }
    bool sent = cupsStartDocument(http, name.constData(), jobId, jobTitle.constData(), format, 1) ==
                HTTP_STATUS_CONTINUE;
    if (sent && !data.isEmpty())
        sent = cupsWriteRequestData(http, data.constData(), size_t(data.size())) ==
               HTTP_STATUS_CONTINUE;
    if (cupsFinishDocument(http, name.constData()) != IPP_STATUS_OK || !sent) {
        const bool lost = serverLost();
        const QString error = lastCupsError();
        cupsCancelJob2(http, name.constData(), jobId, 0);
        fail(lost ? kServiceNotAnswering : u"打印机 %1 未接收打印任务：%2"_s.arg(printer, error));
    }
    return jobId;
}

// The state of a followed job and of its printer.
struct JobState
{
    int job = IPP_JSTATE_PENDING;
    int printer = IPP_PSTATE_IDLE;
    QStringList reasons; // the printer's
};

std::optional<JobState> jobState(const CupsTarget& target, const QString& printer, int jobId)
{
    CupsConnection connection(target, kFollowTimeouts);
    if (!connection.http())
        return std::nullopt;
    JobState state;
    {
        // The printer's reasons as they were when the job ended are kept with the job.
        static const char* const wanted[] = {"job-state", "job-printer-state-reasons"};
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        const QByteArray uri = "ipp://localhost/jobs/" + QByteArray::number(jobId);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.constData());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     cupsUser());
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2,
                      nullptr, wanted);
        ipp_t* response = cupsDoRequest(connection.http(), request, "/");
        if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
            ippDelete(response);
            return std::nullopt;
        }
        state.job = integerOf(response, "job-state", IPP_JSTATE_PENDING);
        state.reasons = stringsOf(response, "job-printer-state-reasons");
        ippDelete(response);
    }
    {
        static const char* const wanted[] = {"printer-state", "printer-state-reasons"};
        ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     printerUri(printer).constData());
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2,
                      nullptr, wanted);
        ipp_t* response = cupsDoRequest(connection.http(), request, "/");
        if (response && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE) {
            state.printer = integerOf(response, "printer-state", IPP_PSTATE_IDLE);
            for (const QString& reason : stringsOf(response, "printer-state-reasons")) {
                if (!state.reasons.contains(reason))
                    state.reasons.append(reason);
            }
        }
        ippDelete(response);
    }
    return state;
}

QStringList withoutPaused(QStringList reasons)
{
    reasons.removeIf([](const QString& reason) { return reason.startsWith(u"paused"_s); });
    return reasons;
}

// Why a followed job did not print, or nothing while it may still print. `late`: the time
// to follow it is over.
std::optional<QString> jobTrouble(const QString& printer, const JobState& state, bool late)
{
    const QString reasons = PrinterReasonsText(withoutPaused(state.reasons));
    const QString because = reasons.isEmpty() ? QString() : u"："_s + reasons;
    switch (state.job) {
    case IPP_JSTATE_COMPLETED:
        return std::nullopt;
    case IPP_JSTATE_CANCELED:
        return u"打印任务在打印机 %1 上被取消"_s.arg(printer);
    case IPP_JSTATE_ABORTED:
        return u"打印机 %1 中止了打印任务%2"_s.arg(printer, because);
    case IPP_JSTATE_STOPPED:
        return u"打印机 %1 已停止%2"_s.arg(printer, because);
    default:
        break;
    }
    if (state.printer == IPP_PSTATE_STOPPED)
        return u"打印机 %1 已停止%2"_s.arg(printer, because);
    if (late && !reasons.isEmpty())
        return u"打印机 %1 一分钟内未能打印%2"_s.arg(printer, because);
    return std::nullopt;
}

} // namespace

// Follows accepted jobs and reports those that do not print through `report`, on the thread
// of `context` (the window's), where the list of followed jobs lives. Each round is one job
// of its BackgroundWork that looks at every followed job once; its continuation reports
// trouble, drops the jobs that are done or late, and starts the timer of the next round
// while any remain.
class JobFollower
{
public:
    JobFollower(QObject* context, std::function<void(const QString&)> report)
        : m_context(context), m_report(std::move(report)),
          m_nextRound(systemClock().createTimer([this] { startRound(); })), m_work(context)
    {
    }
    // Waits at most for the look-up under way (each bounded by the follower's timeouts).
    ~JobFollower()
    {
        m_nextRound->stop();
        m_work.cancel();
    }
    JobFollower(const JobFollower&) = delete;
    JobFollower& operator=(const JobFollower&) = delete;

    void setTimeout(int ms) { m_timeoutMs = ms; }

    // On the thread of `context`, like everything of the follower but its rounds' jobs.
    void follow(const QString& printer, int jobId)
    {
        Q_ASSERT(QThread::currentThread() == m_context->thread());
        m_jobs.push_back({cupsTarget(), printer, jobId, QDeadlineTimer(m_timeoutMs), {}});
        // A new job is looked at at once; one that comes during a round, in the next.
        if (!m_work.busy()) {
            m_nextRound->stop();
            startRound();
        }
    }

private:
    struct Followed
    {
        CupsTarget target;
        QString printer;
        int jobId = 0;
        QDeadlineTimer deadline;
        QStringList seenReasons; // the printer's last trouble while the job was followed
    };
    // What one round saw of one job.
    struct Seen
    {
        int jobId = 0;
        bool late = false;
        std::optional<JobState> state; // nothing: the print server did not answer
    };

    void startRound()
    {
        if (m_jobs.empty())
            return;
        std::vector<Followed> jobs = m_jobs;
        m_work.post(
            [this, jobs = std::move(jobs), cancel = m_work.cancelFlag()]() -> BackgroundWork::Then {
                std::vector<Seen> seen;
                for (const Followed& job : jobs) {
                    if (cancel->load())
                        return {};
                    const bool late = job.deadline.hasExpired();
                    seen.push_back({job.jobId, late, jobState(job.target, job.printer, job.jobId)});
                }
                return [this, seen = std::move(seen)] { endRound(seen); };
            },
            [this](const QString&) { endRound({}); });
    }

    void endRound(const std::vector<Seen>& round)
    {
        for (const Seen& seen : round) {
            auto job = std::find_if(m_jobs.begin(), m_jobs.end(),
                                    [&seen](const Followed& f) { return f.jobId == seen.jobId; });
            if (job == m_jobs.end())
                continue;
            std::optional<QString> trouble;
            if (seen.state) {
                JobState state = *seen.state;
                // A printer may clear what it reported once the job has ended (offline):
                // then what it said while the job was on it is the cause.
                if (PrinterReasonsText(withoutPaused(state.reasons)).isEmpty())
                    state.reasons += job->seenReasons;
                else
                    job->seenReasons = state.reasons;
                trouble = jobTrouble(job->printer, state, seen.late);
            }
            if (trouble)
                tell(u"小票未打印："_s + *trouble);
            if (seen.late || trouble || (seen.state && seen.state->job == IPP_JSTATE_COMPLETED))
                m_jobs.erase(job);
        }
        if (!m_jobs.empty())
            m_nextRound->start(std::chrono::milliseconds(kFollowStepMs), true);
    }

    // Shown from the event loop, never from inside a round's end.
    void tell(const QString& text)
    {
        QMetaObject::invokeMethod(
            m_context, [report = m_report, text] { report(text); }, Qt::QueuedConnection);
    }

    QObject* m_context;
    std::function<void(const QString&)> m_report;
    int m_timeoutMs = kFollowMs;
    std::vector<Followed> m_jobs;
    std::unique_ptr<ITimer> m_nextRound;
    BackgroundWork m_work; // last: its continuations use everything above
};

namespace {

// What a wait in a local event loop is waiting for. Held by the engine's callbacks too,
// so that a callback arriving after the wait has given up touches nothing gone.
struct Pending
{
    bool done = false;
    bool ok = false;
    QVariant value;
    QByteArray bytes;
    LocalLoop* loop = nullptr; // set while a wait runs

    void finish()
    {
        done = true;
        if (loop)
            loop->wake();
    }
};

// Runs a tracked local loop until `pending` finishes or the deadline passes. Raises
// PrintError when the program quits meanwhile.
bool waitFor(const std::shared_ptr<Pending>& pending, const QDeadlineTimer& deadline)
{
    if (pending->done)
        return true;
    if (deadline.hasExpired())
        return false;
    LocalLoop loop;
    pending->loop = &loop;
    const auto forget = qScopeGuard([&pending] { pending->loop = nullptr; });
    // The window stays usable; the renderer refuses a second receipt meanwhile.
    while (!pending->done && !deadline.hasExpired()) {
        loop.wakeAfter(std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
        if (!loop.exec())
            fail(kPrintingEnded);
    }
    return pending->done;
}

// What a receipt may load: its own document (main frame, receipt scheme), inline data and
// images, stylesheets and fonts over http(s) (a receipt styled by its server keeps its
// look). Everything else is refused before it is requested: local files of every kind,
// frames, scripts, the requests of scripts (XHR, fetch, WebSocket), other schemes.
class ReceiptRequestFilter final : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const QString scheme = info.requestUrl().scheme().toLower();
        const auto type = info.resourceType();
        bool allowed = false;
        if (scheme == u"data"_s)
            allowed = true;
        else if (scheme == u"http"_s || scheme == u"https"_s)
            allowed = type == QWebEngineUrlRequestInfo::ResourceTypeImage ||
                      type == QWebEngineUrlRequestInfo::ResourceTypeStylesheet ||
                      type == QWebEngineUrlRequestInfo::ResourceTypeFontResource;
        else if (scheme == kReceiptSchemeName)
            allowed = type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
        info.block(!allowed);
    }
};

// Takes WebRTC away from a receipt before its own scripts run: the request filter never
// sees WebRTC's connections (STUN goes out over UDP), and a receipt has no use for them.
// Frames the receipt makes itself (about:blank, which no request filter sees either) are
// sealed the moment they are inserted, and again whenever the receipt reaches for one.
const QString kNoWebRtcScript = uR"((function () {
  var names = ['RTCPeerConnection', 'webkitRTCPeerConnection', 'RTCDataChannel',
    'RTCSessionDescription', 'RTCIceCandidate', 'RTCRtpSender', 'RTCRtpReceiver',
    'RTCRtpTransceiver', 'RTCDtlsTransport', 'RTCIceTransport', 'RTCSctpTransport',
    'RTCCertificate', 'RTCDTMFSender', 'RTCEncodedAudioFrame', 'RTCEncodedVideoFrame'];
  var sealed = [];
  function seal(w) {
    if (!w) return;
    try {
      for (var i = 0; i < names.length; ++i) { try { delete w[names[i]]; } catch (e) {} }
      if (sealed.indexOf(w) >= 0) return;
      sealed.push(w);
      w.addEventListener('DOMNodeInserted', function (event) { sealFrames(event.target); }, true);
      ['HTMLIFrameElement', 'HTMLFrameElement', 'HTMLObjectElement', 'HTMLEmbedElement']
        .forEach(function (type) {
          var proto = w[type] && w[type].prototype;
          if (!proto) return;
          ['contentWindow', 'contentDocument'].forEach(function (key) {
            var d = Object.getOwnPropertyDescriptor(proto, key);
            if (!d || !d.get) return;
            var get = d.get;
            Object.defineProperty(proto, key, {configurable: false, enumerable: d.enumerable,
              get: function () {
                var v = get.call(this);
                seal(key === 'contentWindow' ? v : v && v.defaultView);
                return v;
              }});
          });
        });
      sealFrames(w.document);
    } catch (e) {}
  }
  function sealFrames(node) {
    try {
      for (var i = 0; i < window.length; ++i) seal(window[i]);
      if (node && node.querySelectorAll) {
        var all = node.querySelectorAll('iframe,frame,object,embed');
        for (var j = 0; j < all.length; ++j) seal(all[j].contentWindow);
      }
    } catch (e) {}
  }
  seal(window);
})();)"_s;

// The page a receipt is shown in: its main frame may load the receipt's own address once
// and then a blank page; any other navigation of the main frame (a refresh, a script or a
// link going elsewhere) is refused and noted, and such a receipt is not printed.
class ReceiptPage final : public QWebEnginePage
{
public:
    explicit ReceiptPage(QWebEngineProfile* profile) : QWebEnginePage(profile)
    {
        // Some navigations (to about:blank, for one) are decided in the page itself; its
        // address still tells.
        connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
            if (!m_expectBlank && !url.isEmpty() && url.adjusted(QUrl::RemoveFragment) != m_address)
                m_left = true;
        });
    }

    // Loads `address`, the only address the page then keeps to.
    void loadReceipt(const QUrl& address)
    {
        m_address = address;
        m_expectReceipt = true;
        load(m_address);
    }
    void blank()
    {
        m_expectBlank = true;
        load(QUrl(u"about:blank"_s));
    }
    bool leftItsDocument() const { return m_left; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        if (!isMainFrame)
            return true; // frames are the request filter's matter
        if (m_expectReceipt && url == m_address) {
            m_expectReceipt = false;
            return true;
        }
        if (m_expectBlank && url == QUrl(u"about:blank"_s)) {
            m_expectBlank = false;
            return true;
        }
        m_left = true;
        return false;
    }

private:
    QUrl m_address;
    bool m_expectReceipt = false;
    bool m_expectBlank = false;
    bool m_left = false;
};

} // namespace

// Serves the receipt being rendered, from memory, under its address.
class ReceiptSchemeHandler final : public QWebEngineUrlSchemeHandler
{
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void serve(const QUrl& url, QByteArray html)
    {
        m_url = url;
        m_html = std::move(html);
    }

    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        if (job->requestUrl() != m_url) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* body = new QBuffer(job);
        body->setData(m_html);
        body->open(QIODevice::ReadOnly);
        job->reply("text/html;charset=utf-8", body);
    }

private:
    QUrl m_url;
    QByteArray m_html;
};

void registerReceiptScheme()
{
    const QByteArray name = kReceiptSchemeName.toLatin1();
    if (QWebEngineUrlScheme::schemeByName(name).name() == name)
        return;
    // No flags: neither local nor secure (a secure page would have its http images
    // upgraded or refused as mixed content). With a host, every receipt has the same origin;
    // without one each would be an opaque origin of its own.
    QWebEngineUrlScheme scheme(name);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QByteArray CupsPrinterUri(const QString& printer)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                     "/printers/%s", printer.toUtf8().constData());
    return QByteArray(uri);
}

bool IsRawQueueModel(const QString& makeAndModel)
{
    return makeAndModel.compare(u"Local Raw Printer"_s, Qt::CaseInsensitive) == 0;
}

bool TurnsShortPages(const QString& makeAndModel, const QString& deviceUri)
{
    return deviceUri.startsWith(u"cups-pdf:"_s, Qt::CaseInsensitive) ||
           makeAndModel.contains(u"CUPS-PDF"_s, Qt::CaseInsensitive);
}

int PdfPageCount(const QByteArray& pdf)
{
    // The engine writes its page tree uncompressed: "/Type /Pages" with "/Count n".
    static const QRegularExpression count(u"/Type\\s*/Pages\\b[^>]*?/Count\\s+(\\d+)"_s);
    const QRegularExpressionMatch match = count.match(QString::fromLatin1(pdf));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// ---- printer list, queues, raw jobs ----

QStringList CupsPrinterList::printerNames()
{
    const CupsTarget target = cupsTarget();
    const CupsTimeouts timeouts = m_timeouts;
    return offWindowThread<QStringList>(
        [target, timeouts] { return destinationNames(target, timeouts).value_or(QStringList()); });
}

QStringList CupsPrinterList::printerNamesOrFail()
{
    const CupsTarget target = cupsTarget();
    const CupsTimeouts timeouts = m_timeouts;
    return offWindowThread<QStringList>([target, timeouts] {
        if (!target.error.isEmpty())
            fail(target.error);
        const std::optional<QStringList> names = destinationNames(target, timeouts);
        if (!names)
            fail(kServiceNotAnswering);
        return *names;
    });
}

void CupsCashDrawerPort::sendToDrawer(const QByteArray& bytes)
{
    const CupsTarget target = cupsTarget();
    const CupsTimeouts timeouts = m_timeouts;
    const QString named = settingOf(u"DRAWER"_s).trimmed();
    offWindowThread<int>([target, timeouts, bytes, named] {
        QString printer = named;
        if (printer.isEmpty()) {
            CupsConnection connection(target, timeouts);
            if (!connection.http())
                fail(connection.error());
            // Asked directly: the library's own lookup says "no default" for a silent server.
            static const char* const wanted[] = {"printer-name"};
            ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
            ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1,
                          nullptr, wanted);
            ipp_t* response = cupsDoRequest(connection.http(), request, "/");
            const auto freeResponse = qScopeGuard([response] { ippDelete(response); });
            if (!response)
                fail(kServiceNotAnswering);
            const QStringList names = stringsOf(response, "printer-name");
            if (ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND || names.isEmpty())
                fail(u"没有默认打印机"_s);
            printer = names.first();
        }
        return submitJob(target, printer, u"cash drawer"_s, CUPS_FORMAT_RAW, bytes, {}, timeouts);
    });
}

QueueFacts QueryCupsQueue(const QString& printer, CupsTimeouts timeouts)
{
    const CupsTarget target = cupsTarget();
    return offWindowThread<QueueFacts>(
        [printer, target, timeouts] { return queryQueue(target, printer, timeouts); });
}

int SubmitCupsReceipt(const ReceiptJob& job, CupsTimeouts timeouts)
{
    const CupsTarget target = cupsTarget();
    return offWindowThread<int>([job, target, timeouts] {
        if (job.escpos) {
            // Copies repeat the whole receipt, cut included, in one job.
            QByteArray bytes;
            bytes.reserve(job.data.size() * job.copies + job.trailer.size());
            for (int i = 0; i < job.copies; ++i)
                bytes += job.data;
            bytes += job.trailer;
            return submitJob(target, job.printer, job.title, CUPS_FORMAT_RAW, bytes, {}, timeouts);
        }
        return submitJob(target, job.printer, job.title, CUPS_FORMAT_PDF, job.data,
                         {{"copies", QByteArray::number(job.copies)}, {"media", job.media}},
                         timeouts);
    });
}

// ---- rasterising ----

MonoBitmap RasterizeReceipt(const QByteArray& pdf, int dots, double bottomMarginMm)
{
    QBuffer buffer;
    buffer.setData(pdf);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    if (document.status() != QPdfDocument::Status::Ready || document.pageCount() < 1)
        fail(u"小票无法转成打印机的点阵"_s);
    MonoBitmap picture;
    picture.width = dots;
    const int bytesPerRow = picture.bytesPerRow();
    double dotsPerPt = 0;
    for (int page = 0; page < document.pageCount(); ++page) {
        const QSizeF pagePt = document.pagePointSize(page);
        if (pagePt.width() <= 0 || pagePt.height() <= 0)
            continue;
        dotsPerPt = dots / pagePt.width();
        const QSize size(dots, std::max(1, int(std::lround(pagePt.height() * dotsPerPt))));
        QImage image = document.render(page, size);
        if (image.isNull())
            fail(u"小票无法转成打印机的点阵"_s);
        // Transparent paper is white paper.
        QImage paper(image.size(), QImage::Format_RGB32);
        paper.fill(Qt::white);
        {
            QPainter painter(&paper);
            painter.drawImage(0, 0, image);
        }
        const QImage grey = paper.convertToFormat(QImage::Format_Grayscale8);
        const qsizetype first = picture.bits.size();
        picture.bits.append(QByteArray(qsizetype(grey.height()) * bytesPerRow, '\0'));
        auto* out = reinterpret_cast<unsigned char*>(picture.bits.data()) + first;
        for (int y = 0; y < grey.height(); ++y) {
            const uchar* row = grey.constScanLine(y);
            unsigned char* target = out + qsizetype(y) * bytesPerRow;
            for (int x = 0; x < dots; ++x) {
                if (row[x] < kBlackBelow)
                    target[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
        }
        picture.height += grey.height();
    }
    // As long as its content: the bottom margin below the last black row, no blank tail.
    int last = picture.height - 1;
    while (last >= 0) {
        const char* row = picture.bits.constData() + qsizetype(last) * bytesPerRow;
        if (std::any_of(row, row + bytesPerRow, [](char byte) { return byte != 0; }))
            break;
        --last;
    }
    const int margin = int(std::lround(std::max(0.0, bottomMarginMm) * 72 / 25.4 * dotsPerPt));
    picture.height = last < 0 ? 0 : std::min(picture.height, last + 1 + margin);
    picture.bits.truncate(qsizetype(picture.height) * bytesPerRow);
    return picture;
}

// ---- rendering ----

// A receipt's profile and page, made before the receipt is there.
struct ReceiptRenderer::Prepared
{
    std::unique_ptr<QWebEngineProfile> profile;
    std::unique_ptr<QWebEnginePage> page; // a ReceiptPage; goes before its profile
    ReceiptSchemeHandler* content = nullptr;
    // Waits for the empty document that starts the renderer process.
    std::function<bool(const QDeadlineTimer&)> waitWarmUp;
};

ReceiptRenderer::ReceiptRenderer(int timeoutMs) : m_timeoutMs(timeoutMs) {}

ReceiptRenderer::~ReceiptRenderer()
{
    if (m_spare) {
        m_spare->page.reset();
        m_spare->profile.reset();
    }
}

std::unique_ptr<ReceiptRenderer::Prepared> ReceiptRenderer::prepare(bool warmUp)
{
    auto ready = std::make_unique<Prepared>();
    ready->profile = std::make_unique<QWebEngineProfile>();
    QWebEngineProfile* profile = ready->profile.get();
    QWebEngineSettings* settings = profile->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    QWebEngineScript noWebRtc;
    noWebRtc.setName(u"shopshell-receipt-no-webrtc"_s);
    noWebRtc.setInjectionPoint(QWebEngineScript::DocumentCreation);
    noWebRtc.setWorldId(QWebEngineScript::MainWorld);
    noWebRtc.setRunsOnSubFrames(true);
    noWebRtc.setSourceCode(kNoWebRtcScript);
    profile->scripts()->insert(noWebRtc);
    // Children of the profile: they go with it.
    profile->setUrlRequestInterceptor(new ReceiptRequestFilter(profile));
    ready->content = new ReceiptSchemeHandler(profile);
    profile->installUrlSchemeHandler(kReceiptSchemeName.toLatin1(), ready->content);
    auto* page = new ReceiptPage(profile);
    ready->page.reset(page);
    if (warmUp) {
        // An empty document of the receipts' origin: the receipt that follows in this page
        // finds its renderer process started.
        const QUrl empty(kReceiptSchemeName + u"://receipt/ready"_s);
        ready->content->serve(empty, QByteArray("<!doctype html>"));
        auto pending = std::make_shared<Pending>();
        QObject::connect(page, &QWebEnginePage::loadFinished, page,
                         [pending](bool) { pending->finish(); });
        ready->waitWarmUp = [pending](const QDeadlineTimer& deadline) {
            return waitFor(pending, deadline);
        };
        page->loadReceipt(empty);
    }
    return ready;
}

QByteArray ReceiptRenderer::render(const QString& html, const ReceiptPageLayout& layout,
                                   QSizeF* paperMm)
{
    RenderedReceipt rendered = render(html, layout, PaperChoice());
    if (paperMm)
        *paperMm = rendered.paperMm;
    return rendered.pdf;
}

RenderedReceipt ReceiptRenderer::render(const QString& html, const ReceiptPageLayout& layout,
                                        const PaperChoice& paperFor)
{
    if (m_busy)
        fail(u"另一张小票正在打印"_s);
    m_busy = true;
    const auto notBusy = qScopeGuard([this] { m_busy = false; });
    const QDeadlineTimer deadline(m_timeoutMs);

    // A profile of its own for each receipt (off the record: nothing on disk), so that
    // nothing one receipt stores is there for the next. The one made ready after the last
    // receipt has its renderer process running already.
    std::unique_ptr<Prepared> ready = std::move(m_spare);
    if (!ready)
        ready = prepare(false);
    const auto prepareNext = qScopeGuard([this] { m_spare = prepare(true); });
    // Once printed (or given up), the receipt's page is stopped on a blank page and goes
    // with its profile: none of its timers or requests run on.
    auto* page = static_cast<ReceiptPage*>(ready->page.get());
    const auto drop = qScopeGuard([&ready, page] {
        page->triggerAction(QWebEnginePage::Stop);
        page->blank();
        ready->page.reset();
        ready->profile.reset();
    });
    if (ready->waitWarmUp && !ready->waitWarmUp(deadline))
        fail(u"小票内容加载超时"_s);
    const QUrl address(kReceiptSchemeName + u"://receipt/"_s + QString::number(++m_served));
    ready->content->serve(address, html.toUtf8());

    // Load.
    auto loaded = std::make_shared<Pending>();
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [loaded](bool ok) {
        if (loaded->done)
            return;
        loaded->ok = ok;
        loaded->finish();
    });
    page->loadReceipt(address);
    const auto checkStayed = [page] {
        if (page->leftItsDocument())
            fail(u"小票页面在打印前离开了小票内容（页面跳转或刷新）"_s);
    };
    const bool loadDone = waitFor(loaded, deadline);
    checkStayed(); // a refused navigation ends the load too
    if (!loadDone)
        fail(u"小票内容加载超时"_s);
    if (!loaded->ok)
        fail(u"小票内容无法加载"_s);

    // Measure the content at the width it will have on paper.
    const QMarginsF margins = layout.marginsMm;
    const double contentWidthMm = layout.paperWidthMm - margins.left() - margins.right();
    double contentHeightMm = layout.contentHeightMm;
    bool measuredHeight = false;
    if (contentHeightMm <= 0) {
        auto measured = std::make_shared<Pending>();
        const QString script =
            u"(function(w){var e=document.documentElement;var old=e.style.width;"
            u"e.style.width=w+'px';var h=e.scrollHeight;e.style.width=old;return h;})(%1)"_s.arg(
                contentWidthMm / kMmPerPx, 0, 'f', 3);
        page->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                            [measured](const QVariant& value) {
                                measured->value = value;
                                measured->finish();
                            });
        if (!waitFor(measured, deadline))
            fail(u"小票排版超时"_s);
        bool ok = false;
        const double heightPx = measured->value.toDouble(&ok);
        if (!ok || !std::isfinite(heightPx) || heightPx < 0)
            fail(u"小票无法排版"_s);
        contentHeightMm = std::ceil(heightPx) * kMmPerPx * (1 + kSlackShare) + kSlackMm;
        measuredHeight = true;
    }
    const PaperChoice choose = paperFor ? paperFor : [&layout](double lengthMm) {
        const double shortest = layout.upright ? layout.paperWidthMm + 1 : 1.0;
        return QSizeF(layout.paperWidthMm, std::clamp(lengthMm, shortest, kLongestPaperMm));
    };
    // Print. The engine's print layout runs a little longer than the screen layout it was
    // measured in (about 0.2%); should a receipt still spill onto a second page, it is
    // printed once more on the paper chosen for a longer receipt.
    const auto printOn = [&](const QSizeF& paper) {
        const QMarginsF pageMargins(
            margins.left(), margins.top(),
            std::max(0.0, paper.width() - layout.paperWidthMm) + margins.right(), margins.bottom());
        const QPageLayout pageLayout(QPageSize(paper, QPageSize::Millimeter,
                                               QString::number(paper.width()),
                                               QPageSize::ExactMatch),
                                     QPageLayout::Portrait, pageMargins, QPageLayout::Millimeter);
        auto printed = std::make_shared<Pending>();
        page->printToPdf(
            [printed](const QByteArray& pdf) {
                printed->bytes = pdf;
                printed->finish();
            },
            pageLayout);
        if (!waitFor(printed, deadline))
            fail(u"小票生成超时"_s);
        if (printed->bytes.isEmpty())
            fail(u"小票无法生成"_s);
        checkStayed();
        return RenderedReceipt{printed->bytes, paper};
    };
    const double needed = margins.top() + contentHeightMm + margins.bottom();
    const RenderedReceipt first = printOn(choose(needed));
    if (!measuredHeight || PdfPageCount(first.pdf) <= 1)
        return first;
    const QSizeF longer = choose(margins.top() + contentHeightMm * 1.05 + 10 + margins.bottom());
    if (longer == first.paperMm)
        return first; // longer than any paper: it goes on more pages
    return printOn(longer);
}

// ---- the print control ----

WebEnginePrintControl::WebEnginePrintControl(ReceiptRenderer& renderer, IPrinterList& printers,
                                             Submit submit, Query query)
    : m_renderer(renderer), m_printers(printers), m_submit(std::move(submit)),
      m_query(std::move(query))
{
    if (!m_submit)
        m_submit = [](const ReceiptJob& job) { SubmitCupsReceipt(job); };
    if (!m_query)
        m_query = [](const QString& printer) { return QueryCupsQueue(printer); };
}

bool WebEnginePrintControl::PRINT_INIT(const QVariant& strTaskName)
{
    m_taskName = strTaskName.toString();
    m_paperWidthMm = 76;
    m_printer.clear();
    m_wantedPrinter.clear();
    m_listError.clear();
    m_hasContent = false;
    m_contentError.clear();
    m_html.clear();
    m_copies = 1;
    return true;
}

bool WebEnginePrintControl::SET_PRINT_PAGESIZE(const QVariant& intOrient,
                                               const QVariant& oPageWidth,
                                               const QVariant& oPageHeight,
                                               const QVariant& strPageName)
{
    // Receipts are portrait and take their size from the paper's name: "76" is a roll
    // 76 mm wide, the page as long as the receipt.
    bool ok = false;
    const int orientation = intOrient.toString().toInt(&ok);
    if (!ok || (orientation != 0 && orientation != 1))
        return false;
    if (oPageWidth.toString().toDouble() != 0 || oPageHeight.toString().toDouble() != 0)
        return false;
    const double width = strPageName.toString().trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(width) || width < 20 || width > 300)
        return false;
    m_paperWidthMm = width;
    return true;
}

bool WebEnginePrintControl::SET_PRINTER_INDEX(const QVariant& oIndexOrName)
{
    const QString wanted = oIndexOrName.toString().trimmed();
    m_wantedPrinter = wanted;
    m_listError.clear();
    if (wanted.isEmpty())
        return false;
    QStringList names;
    try {
        names = m_printers.printerNamesOrFail();
    } catch (const PrintError& error) {
        m_listError = QString::fromUtf8(error.what());
        return false;
    }
    bool isNumber = false;
    const int index = wanted.toInt(&isNumber);
    if (isNumber && index >= 0 && index < names.size()) {
        m_printer = names[index];
        return true;
    }
    for (const QString& name : names) {
        if (name.compare(wanted, Qt::CaseInsensitive) == 0) { // CUPS ignores case in names
            m_printer = name;
            return true;
        }
    }
    return false;
}

bool WebEnginePrintControl::ADD_PRINT_HTM(const QVariant& oTop, const QVariant& oLeft,
                                          const QVariant& oWidth, const QVariant& oHeight,
                                          const QVariant& strHtml)
{
    const auto top = ParsePrintLength(oTop.toString());
    const auto left = ParsePrintLength(oLeft.toString());
    const auto width = ParsePrintLength(oWidth.toString(), u"RightMargin"_s);
    const auto height = ParsePrintLength(oHeight.toString(), u"BottomMargin"_s);
    if (!top || !left || !width || !height) {
        m_contentError = u"小票的位置或边距无法识别：%1 %2 %3 %4"_s.arg(
            oTop.toString(), oLeft.toString(), oWidth.toString(), oHeight.toString());
        return false;
    }
    // Content cannot start outside the paper: a negative offset or margin places it at
    // the edge.
    const auto atEdge = [](PrintLength length, bool offset) {
        if ((offset || length.edge) && length.mm < 0)
            length.mm = 0;
        return length;
    };
    m_top = atEdge(*top, true);
    m_left = atEdge(*left, true);
    m_width = atEdge(*width, false);
    m_height = atEdge(*height, false);
    m_html = strHtml.toString();
    m_hasContent = !m_html.isEmpty();
    m_contentError.clear();
    return m_hasContent;
}

bool WebEnginePrintControl::SET_PRINT_COPIES(const QVariant& intCopies)
{
    bool ok = false;
    const int copies = intCopies.toString().trimmed().toInt(&ok);
    if (!ok || copies < 1 || copies > kMostCopies)
        return false;
    m_copies = copies;
    return true;
}

bool WebEnginePrintControl::PRINT()
{
    if (!m_listError.isEmpty())
        fail(m_listError);
    if (m_printer.isEmpty())
        fail(u"找不到打印机 %1"_s.arg(m_wantedPrinter));
    if (!m_hasContent)
        fail(m_contentError.isEmpty() ? u"没有打印内容"_s : m_contentError);
    ReceiptPageLayout layout;
    layout.paperWidthMm = m_paperWidthMm;
    const double right =
        m_width.edge ? m_width.mm : m_paperWidthMm - m_left.mm - m_width.mm; // a plain width
    const double bottom = m_height.edge ? m_height.mm : 0;
    layout.contentHeightMm = m_height.edge ? 0 : m_height.mm;
    if (right < 0 || m_paperWidthMm - m_left.mm - right < 10)
        fail(u"边距过大，纸上没有小票的位置"_s);
    if (m_top.mm > kLongestPaperMm || bottom > kLongestPaperMm ||
        (!m_height.edge && m_height.mm < 1))
        fail(u"小票的高度超出纸张"_s);
    layout.marginsMm = QMarginsF(m_left.mm, m_top.mm, right, bottom);

    // What the queue is decides what it gets.
    const QueueFacts queue = m_query(m_printer);
    if (queue.state == IPP_PSTATE_STOPPED) {
        const QString reasons = PrinterReasonsText(withoutPaused(queue.reasons));
        fail(u"打印机 %1 已停止%2"_s.arg(m_printer,
                                         reasons.isEmpty() ? QString() : u"："_s + reasons));
    }
    if (!queue.accepting)
        fail(u"打印机 %1 暂不接受打印任务"_s.arg(m_printer));
    const bool escpos =
        queue.raw ||
        EscPosQueueNames(settingOf(u"ESCPOS"_s)).contains(m_printer, Qt::CaseInsensitive);

    ReceiptJob job;
    job.printer = m_printer;
    job.title = m_taskName;
    job.copies = m_copies;
    if (escpos) {
        const EscPosSettings settings = ReadEscPosSettings(settingOf);
        const RenderedReceipt rendered =
            m_renderer.render(m_html, layout, ReceiptRenderer::PaperChoice());
        MonoBitmap picture = RasterizeReceipt(rendered.pdf, settings.dots, bottom);
        EscPosSettings perCopy = settings;
        perCopy.drawerAfter = false;
        job.escpos = true;
        job.data = EscPosReceipt(picture, perCopy);
        if (settings.drawerAfter)
            job.trailer = kCashDrawerPulse;
        job.paperMm = rendered.paperMm;
    } else {
        // As long as the receipt; kept upright only on a queue that would turn a page
        // shorter than it is wide onto its side.
        layout.upright = queue.turnsShortPages;
        ReceiptRenderer::PaperChoice paperFor;
        if (!queue.customSizes && !queue.sizes.isEmpty()) {
            const QList<PaperSize> sizes = queue.sizes;
            const double width = m_paperWidthMm;
            paperFor = [sizes, width](double lengthMm) {
                const PaperSize size = *ChooseReceiptPaper(sizes, width, lengthMm);
                return QSizeF(size.widthMm, size.lengthMm);
            };
        }
        const RenderedReceipt rendered = m_renderer.render(m_html, layout, paperFor);
        job.data = rendered.pdf;
        job.paperMm = rendered.paperMm;
        job.media = "Custom." + QByteArray::number(job.paperMm.width(), 'f', 2) + "x" +
                    QByteArray::number(job.paperMm.height(), 'f', 2) + "mm";
        for (const PaperSize& size : queue.sizes) {
            if (paperFor && QSizeF(size.widthMm, size.lengthMm) == job.paperMm) {
                job.media = size.name.toUtf8();
                break;
            }
        }
    }
    m_submit(job);
    return true;
}

// ---- the program's printing ----

CupsPrinting::CupsPrinting(IDialogs& dialogs, CupsTimeouts timeouts)
    : m_dialogs(dialogs), m_timeouts(timeouts), m_printers(timeouts),
      m_renderer(std::make_unique<ReceiptRenderer>()), m_context(std::make_unique<QObject>()),
      m_follower(std::make_unique<JobFollower>(
          m_context.get(), [&dialogs](const QString& text) { dialogs.error(text); })),
      m_receipts(
          m_printers,
          [this]() -> std::unique_ptr<IPrintControl> {
              const CupsTimeouts t = m_timeouts;
              return std::make_unique<WebEnginePrintControl>(
                  *m_renderer, m_printers, [this](const ReceiptJob& job) { submit(job); },
                  [t](const QString& printer) { return QueryCupsQueue(printer, t); });
          },
          dialogs)
{
}

CupsPrinting::~CupsPrinting() = default;

void CupsPrinting::setFollowTimeout(int ms)
{
    m_follower->setTimeout(ms);
}

void CupsPrinting::submit(const ReceiptJob& job)
{
    const int jobId = SubmitCupsReceipt(job, m_timeouts);
    // Kept for a reprint: one copy, without the drawer pulse.
    ReceiptJob again = job;
    again.copies = 1;
    again.trailer.clear();
    m_last = std::move(again);
    m_follower->follow(job.printer, jobId);
}

QString CupsPrinting::GetPrinterOptions()
{
    return m_receipts.GetPrinterOptions();
}

QString CupsPrinting::PrintReceipt(const QStringList& eleven)
{
    return m_receipts.PrintReceipt(eleven);
}

void CupsPrinting::ReprintLastReceipt()
{
    if (!m_last) {
        m_dialogs.information(u"还没有打印过小票，没有可重打的小票"_s, kCaptionInfo);
        return;
    }
    try {
        submit(*m_last);
    } catch (const PrintError& error) {
        m_dialogs.error(u"小票未打印："_s + QString::fromUtf8(error.what()));
    }
}

} // namespace shopshell
