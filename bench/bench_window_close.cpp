// How long the close box takes to end the punch clock and the verification window while a
// request to the backend hangs (the loopback servers of the tests hold their answer for a
// minute): from the close request to the window gone. Goal: 0.5 s.
// `--short`: one round, nothing judged.
#include "AttendanceServer.h"
#include "FingerServer.h"

#include "QuietDialogs.h"
#include "attendance/AttendanceWindow.h"
#include "attendance/SoundPlayer.h"
#include "attendance/TForm_KQDK.h"
#include "common/BackgroundWork.h"
#include "common/Clock.h"
#include "common/Dialogs.h"
#include "common/Http.h"
#include "finger/FingerWindows.h"
#include "finger/SimFingerEngine.h"
#include "finger/TForm_FingerVer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell;

using bench::QuietDialogs;

namespace {

// Stands in for the punch clock's sound player so that nothing is played during the bench.
class SilentSound final : public ISoundPlayer
{
public:
    void playAsync(const QString&) override {}
};

// Waits (handling events) until `arrived` holds; false after 30 s.
template <typename Pred> bool waitFor(Pred arrived)
{
    QElapsedTimer t;
    t.start();
    // The check runs before any waiting, so a condition that already holds returns at once. Each
    // pass waits 5 ms with events handled, so the window can send its request.
    while (!arrived()) {
        if (t.elapsed() > 30000)
            return false;
        QTest::qWait(5);
    }
    return true;
}

// Closes `window` and destroys it: the seconds from the close request to the window gone.
template <typename Window> double closeAndMeasure(std::unique_ptr<Window>& window)
{
    QElapsedTimer t;
    t.start();
    // Both close() and the destruction are timed. A window that waits for its hung request in its
    // destructor therefore shows that wait in the result.
    window->close();
    window.reset();
    return double(t.nsecsElapsed()) / 1e9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // rounds is 1 or 5, so the index is always the middle one. With 5 rounds, 5/2 = 2, the third
    // of the sorted times.
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Unless the caller picks a platform, the windows are created offscreen, so the bench runs
    // without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool shortRun = app.arguments().contains(u"--short"_s);
    const int rounds = shortRun ? 1 : 5;
    QTemporaryDir dir;
    QuietDialogs dialogs;
    SilentSound sound;

    // Punch clock: its first request (the punch ways) hangs.
    test::AttendanceServer kq(QString::fromUtf8(SHOPSHELL_ATTENDANCE_SERVER));
    std::vector<double> punchClock;
    for (int round = 0; round < rounds; ++round) {
        // Each round starts from a fresh server state and then holds the init path for 60 s, so
        // every window meets a hanging first request.
        kq.reset();
        kq.set({{u"hold"_s, QJsonObject{{u"/bg/api/systemset/init"_s, 60}}}});
        HttpOptions options;
        // The clients get the test server's CA file for its https base.
        options.caFile = kq.caFile();
        const AttendanceServices services{
            .dialogs = dialogs,
            .clock = systemClock(),
            .httpFactory = cancellableHttpClients(options),
            .readerFactory = {},
            .sound = sound,
            .libraryFile = dir.filePath(u"finger.fpl"_s),
            .settingsFile = dir.filePath(u"set.ini"_s),
            .soundFile = dir.filePath(u"kq.wav"_s),
            .apiBase = kq.http(),
            .apiTlsBase = kq.https(),
            .imgBase = kq.http(),
            .reportError = {},
            .parent = nullptr,
            .syncInFlight = 8,
        };
        auto window = std::make_unique<TForm_KQDK>(services);
        window->show();
        // The window is only closed once the server has seen the held request. If it never comes
        // within 30 s, the bench ends with status 1.
        if (!waitFor([&] { return !kq.requests(u"/bg/api/systemset/init"_s).isEmpty(); })) {
            std::fprintf(stderr, "the punch clock sent no request\n");
            return 1;
        }
        QTest::qWait(100); // the request is in its wait
        punchClock.push_back(closeAndMeasure(window));
    }

    // Verification window: the library's change list hangs.
    test::FingerServer fingers(QString::fromUtf8(SHOPSHELL_FINGER_SERVER));
    std::vector<double> verification;
    const QString presses = dir.filePath(u"presses"_s);
    QDir().mkpath(presses);
    for (int round = 0; round < rounds; ++round) {
        fingers.set({{u"hold"_s, QJsonObject{{u"/bg/api/membership/getnewfingers"_s, 60}}}});
        // Old requests are cleared after the hold is set, so the wait below sees only this round's
        // window.
        fingers.clearRequests();
        const FingerServices services{
            .dialogs = dialogs,
            .clock = systemClock(),
            .httpFactory = cancellableHttpClients(HttpOptions{}),
            .readerFactory = [presses]() -> std::unique_ptr<IFingerEngine> {
                // Each verification window gets a simulated reader that reads its presses from the
                // shared folder made above.
                return std::make_unique<SimFingerEngine>(systemClock(), presses);
            },
            .libraryFile = dir.filePath(u"finger.fpl"_s),
            .apiBase = fingers.base(),
            .imgBase = fingers.base(),
            .reportError = {},
            .parent = nullptr,
            .syncInFlight = 8,
        };
        auto window = std::make_unique<TForm_FingerVer>(services);
        window->show();
        // Any request counts here, not only the held change list.
        if (!waitFor([&] { return !fingers.requests().isEmpty(); })) {
            std::fprintf(stderr, "the verification window sent no request\n");
            return 1;
        }
        QTest::qWait(100);
        verification.push_back(closeAndMeasure(window));
    }

    // With one round the median and the maximum are the same value.
    std::printf("close box to window gone while a request hangs (median of %d, goal <= 0.5 s)%s\n",
                rounds, shortRun ? " (--short: nothing judged)" : "");
    std::printf("punch clock (punch ways held)             %8.3f s  (max %.3f s)\n",
                median(punchClock), *std::max_element(punchClock.begin(), punchClock.end()));
    std::printf("verification window (change list held)  %8.3f s  (max %.3f s)\n",
                median(verification), *std::max_element(verification.begin(), verification.end()));
    // The exit status does not depend on the timings; only a window that sends no request ends
    // with 1.
    return 0;
}
