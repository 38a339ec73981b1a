// What keeping a punch costs. (1) The punch store alone: keeping one punch (written to a
// temporary file, fsync'd, renamed, the folder fsync'd) beside a plain write of the same
// bytes to a new file with one fsync (the floor). (2) The punch clock: from Enter to the
// kept notice on screen while the backend drops every punch, beside Enter to the verdict
// of a punch the backend takes. Medians. Goal: keeping <= 3x the floor (it syncs twice and
// renames); the kept notice within 100 ms.
// `--short`: a few rounds, nothing judged.
#include "AttendanceServer.h"
#include "BenchOptions.h"

#include "QuietDialogs.h"
#include "attendance/AttendanceWindow.h"
#include "attendance/PunchQueue.h"
#include "attendance/PunchStore.h"
#include "attendance/SoundPlayer.h"
#include "attendance/TForm_KQDK.h"
#include "common/BackgroundWork.h"
#include "common/Clock.h"
#include "common/Dialogs.h"
#include "common/Http.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell;

using bench::QuietDialogs;

namespace {

class SilentSound final : public ISoundPlayer
{
public:
    void playAsync(const QString&) override {}
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// A plain durable write: a new file, the bytes, one fsync.
void plainWrite(const QString& path, const QByteArray& bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size() ||
        ::fsync(fd) != 0)
        std::fprintf(stderr, "plain write failed\n");
    ::close(fd);
}

template <typename Pred> bool waitFor(Pred arrived)
{
    QElapsedTimer t;
    t.start();
    while (!arrived()) {
        if (t.elapsed() > 30000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const bool shortRun = bench::takeShortOption(argc, argv);
    QApplication app(argc, argv);
    const int rounds = shortRun ? 5 : 200;
    const int windowRounds = shortRun ? 3 : 40;
    QTemporaryDir dir;

    // (1) The store alone.
    kq::PunchStore store(dir.filePath(u"punches"_s));
    kq::Punch punch{.token = {},
                    .shiftId = u"11"_s,
                    .time = u"2024-03-15 09:00:00"_s,
                    .step = u"1"_s,
                    .employeeId = {},
                    .number = u"8001"_s,
                    .id = {}};
    std::vector<double> keep;
    std::vector<double> plain;
    QByteArray bytes;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        const kq::KeptPunch kept = store.keep(punch, kq::KeptPunch::State::Unconfirmed);
        keep.push_back(double(t.nsecsElapsed()) / 1e6);
        QFile f(store.folder() + u'/' + kept.name);
        if (f.open(QIODevice::ReadOnly))
            bytes = f.readAll();
        store.remove(kept);
        t.restart();
        plainWrite(dir.filePath(u"plain-%1"_s.arg(i)), bytes);
        plain.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    const double keepMs = median(keep);
    const double plainMs = median(plain);
    std::printf("keeping one punch (%lld bytes): median %.3f ms; plain fsync'd write of the same "
                "bytes: %.3f ms; ratio %.2fx (goal <= 3x)\n",
                static_cast<long long>(bytes.size()), keepMs, plainMs,
                plainMs > 0 ? keepMs / plainMs : 0.0);

    // (2) The punch clock, Enter to what is on screen.
    test::AttendanceServer server(QString::fromUtf8(SHOPSHELL_ATTENDANCE_SERVER));
    QuietDialogs dialogs;
    SilentSound sound;
    HttpOptions options;
    options.caFile = server.caFile();
    const AttendanceServices services{
        .dialogs = dialogs,
        .clock = systemClock(),
        .httpFactory = cancellableHttpClients(options),
        .readerFactory = {},
        .sound = sound,
        .libraryFile = dir.filePath(u"finger.fpl"_s),
        .settingsFile = dir.filePath(u"set.ini"_s),
        .soundFile = dir.filePath(u"kq.wav"_s),
        .apiBase = server.http(),
        .apiTlsBase = server.https(),
        .imgBase = server.http(),
        .reportError = {},
        .parent = nullptr,
        .syncInFlight = 8,
        .punchQueue = nullptr,
        .dataFolder = dir.path(),
    };
    server.set({{u"ways_raw"_s, u"{\"code\":\"1\",\"kq_ways\":[\"1\"]}"_s}});
    TForm_KQDK window(services);
    window.m_strToken = u"bench"_s;
    window.show();
    if (!waitFor([&] { return window.ready() && window.ED_CARDNO->isEnabled(); })) {
        std::fprintf(stderr, "the punch clock did not get ready\n");
        return 1;
    }
    const auto punchOnce = [&](const QString& expected) -> double {
        QTest::keyClicks(window.ED_CARDNO, u"8001"_s);
        QElapsedTimer t;
        t.start();
        QTest::keyClick(window.ED_CARDNO, Qt::Key_Return);
        if (!waitFor([&] { return window.LB_RESULT->text().startsWith(expected); }))
            return -1;
        const double ms = double(t.nsecsElapsed()) / 1e6;
        // The result clears after a second; the entry is usable again.
        waitFor([&] { return window.ED_CARDNO->isEnabled() && !window.busy(); });
        window.LB_RESULT->clear();
        return ms;
    };
    std::vector<double> kept;
    std::vector<double> taken;
    for (int i = 0; i < windowRounds; ++i) {
        server.set({{u"clockin_drop"_s, true}});
        kept.push_back(punchOnce(u"网络异常，打卡已保存"_s));
        server.set({{u"clockin_drop"_s, false}});
        taken.push_back(punchOnce(u"打卡成功"_s));
        waitFor([&] { return window.punchQueue().pendingCount() == 0 && !window.busy(); });
    }
    std::printf("punch clock, Enter to the kept notice (backend drops the punch): median %.1f ms "
                "(goal <= 100 ms); Enter to the verdict of a taken punch: median %.1f ms\n",
                median(kept), median(taken));
    window.close();
    if (shortRun)
        return 0;
    return keepMs <= 3 * plainMs && median(kept) <= 100 ? 0 : 1;
}
