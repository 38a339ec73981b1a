// Time of one page-function call: 2,000 calls of GetVer() from page script, beside the
// same number of synchronous requests to a scheme handler that answers a constant at once
// (the floor of this bridge) and of calls to an empty script function.
// Run by hand under X (xvfb-run), as root with QTWEBENGINE_DISABLE_SANDBOX=1.
//
//   bench_bridge [--short] [CALLS]      (--short: 20 calls each)
#include "BenchOptions.h"
#include "bridge/PageBridge.h"

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Used when neither --short nor a CALLS argument is given; --short forces 20 and a CALLS argument
// below 1 becomes 1.
constexpr int kDefaultCalls = 2000;
// The page is given by setHtml with this as its base URL, so the page bridge sees its calls come
// from this origin; BenchHost allows only this origin.
const QUrl kPageOrigin(u"http://127.0.0.1:8702/"_s);

// Host that lets the bridge answer calls from kPageOrigin and ignores every page message.
class BenchHost : public shopshell::IPageHost
{
public:
    void handlePageMessage(int) override {}
    QStringList allowedOrigins() const override { return {kPageOrigin.toString()}; }
};

// Answers every request at once with a constant.
class FloorHandler : public QWebEngineUrlSchemeHandler
{
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    // The buffer is parented to the job, so it goes with the job. The body "49" is also what the
    // script expects from GetVer(), so both paths return the same text.
    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        auto* body = new QBuffer(job);
        body->setData("49");
        body->open(QIODevice::ReadOnly);
        job->reply("text/plain;charset=utf-8", body);
    }
};

// Call times in ms, taken from one array that measure() built in the page script.
struct Figures
{
    double median = 0;
    double p99 = 0;
    double mean = 0; // whole loop divided by the count (finer than one timer tick)
};

// The last element is the mean per call that measure() appends after the timings. It is popped
// before sorting so it does not count as a timing. Fewer than two entries gives all zeros.
// Example: 2000 calls give 2001 entries, so 2000 remain; the median is index 1000 and p99 is index
// min(1999, 1980) = 1980.
Figures figures(const QJsonArray& times)
{
    std::vector<double> t;
    for (const auto& v : times)
        t.push_back(v.toDouble());
    if (t.size() < 2)
        return {};
    const double mean = t.back();
    t.pop_back();
    std::sort(t.begin(), t.end());
    const auto at = [&](double q) {
        return t[std::min(t.size() - 1, static_cast<size_t>(q * static_cast<double>(t.size())))];
    };
    return {at(0.5), at(0.99), mean};
}

// %1 becomes the call count through arg(). Each function first runs 50 untimed warm-up calls. The
// floor uses a synchronous XMLHttpRequest to the floor: scheme with "[]" URL-encoded as its query.
// If either path does not return '49', the script returns a plain string, which does not parse as
// JSON, so main reports "no figures".
const QString kScript = uR"JS((function () {
  function measure(fn) {
    for (var i = 0; i < 50; i++) fn();
    var times = [];
    var begin = performance.now();
    for (var i = 0; i < %1; i++) {
      var start = performance.now();
      fn();
      times.push(performance.now() - start);
    }
    times.push((performance.now() - begin) / %1);
    return times;
  }
  function floor() {
    var x = new XMLHttpRequest();
    x.open('GET', 'floor:GetVer?%5B%5D', false);
    x.send();
    return x.responseText;
  }
  if (GetVer() !== '49' || floor() !== '49') return 'bridge not answering';
  return JSON.stringify({ bridge: measure(function () { return GetVer(); }),
                          floor: measure(floor),
                          empty: measure(function () {}) });
})())JS"_s;

} // namespace

int main(int argc, char* argv[])
{
    const bool shortRun = shopshell::bench::takeShortOption(argc, argv);
    // Schemes have to be registered before QApplication is created; Qt WebEngine does not accept
    // scheme registration after that.
    shopshell::registerPageScheme();
    QWebEngineUrlScheme floorScheme("floor");
    floorScheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    floorScheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                         QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(floorScheme);
    QApplication app(argc, argv);
    const int calls = shortRun   ? 20
                      : argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt())
                                 : kDefaultCalls;

    BenchHost host;
    // Held in a unique_ptr so it can be released explicitly after the view and page inside the
    // block below are destroyed, because a profile should outlive the pages that use it.
    auto profile = std::make_unique<QWebEngineProfile>();
    FloorHandler floor;
    profile->installUrlSchemeHandler("floor", &floor);
    shopshell::installPageBridge(profile.get(), &host);

    int rc = 1;
    {
        // A shown view: the engine slows hidden pages down.
        QWebEngineView view;
        // Parented to the view, so it is deleted when the view leaves the block, before
        // profile.reset().
        auto* pagePtr = new QWebEnginePage(profile.get(), &view);
        QWebEnginePage& page = *pagePtr;
        view.setPage(pagePtr);
        view.resize(400, 300);
        view.show();
        bool loaded = false;
        QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
        page.setHtml(u"<!doctype html><title>bench</title>"_s, kPageOrigin);
        // qWaitFor gives up after 30 s. It also stays false if the load finished with ok == false.
        if (!QTest::qWaitFor([&] { return loaded; }, 30000)) {
            std::fprintf(stderr, "page did not load\n");
            return 1;
        }
        QString result;
        bool done = false;
        // A plain event loop: the engine's own work runs through it at full speed.
        QEventLoop loop;
        // Caps the run at ten minutes. If the timer quits the loop first, done is still false.
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        page.runJavaScript(kScript.arg(calls), [&](const QVariant& v) {
            result = v.toString();
            done = true;
            loop.quit();
        });
        loop.exec();
        if (!done) {
            std::fprintf(stderr, "measurement did not finish\n");
            return 1;
        }
        // A result that is not a JSON object yields an empty object here.
        const QJsonObject all = QJsonDocument::fromJson(result.toUtf8()).object();
        if (all.isEmpty()) {
            std::fprintf(stderr, "no figures: %s\n", qPrintable(result));
            return 1;
        }
        const Figures bridge = figures(all.value(u"bridge"_s).toArray());
        const Figures floorFig = figures(all.value(u"floor"_s).toArray());
        const Figures empty = figures(all.value(u"empty"_s).toArray());
        std::printf("%d calls each, times in ms (performance.now)\n", calls);
        const auto line = [](const char* what, const Figures& f) {
            std::printf("%-28s median %7.3f  p99 %7.3f  mean %8.4f\n", what, f.median, f.p99,
                        f.mean);
        };
        line("GetVer() through the bridge", bridge);
        line("constant scheme (floor)", floorFig);
        line("empty script function", empty);
        // Skips the ratios when the floor figures are zero, for example when the floor array held
        // fewer than two entries.
        if (floorFig.median > 0 && floorFig.p99 > 0)
            std::printf("bridge / floor: median %.2fx, p99 %.2fx\n",
                        bridge.median / floorFig.median, bridge.p99 / floorFig.p99);
        // The goals are only printed. Nothing is judged here, and the exit code is 0 whenever
        // figures were read.
        std::printf("goals: median <= 2.5 ms and <= 1.3x floor; p99 <= 6 ms\n");
        rc = 0;
    }
    profile.reset();
    return rc;
}
