// Start-up of the shell beside a minimal Qt WebEngine window: time from process start to
// the first load end of the demo login page, and the memory (PSS) of the whole process
// tree at that moment. Each program runs from a fresh folder of its own (empty profile
// folders), alternately, several times; medians are printed with the ratio.
//
//   bench_startup [--short] [RUNS]          (needs a display, e.g. under xvfb-run)
#include "BenchOptions.h"
#include "StartupProbe.h"
#include "cards/CardLibraries.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell::bench;

namespace {

struct Sample
{
    double seconds = 0;
    double mb = 0;
};

// Runs `program` from a fresh folder of its own, with `beside` (files of the program's folder
// that it needs next to it) copied there too.
std::optional<Sample> runOnce(DemoServer& server, const QString& program, const QStringList& args,
                              const QStringList& beside, bool shellIni)
{
    QTemporaryDir dir;
    const QString copy = dir.path() + u'/' + QFileInfo(program).fileName();
    if (!QFile::copy(program, copy)) {
        std::fprintf(stderr, "bench_startup: cannot copy %s\n", qPrintable(program));
        return std::nullopt;
    }
    const QString from = QFileInfo(program).absolutePath();
    for (const QString& name : beside) {
        if (!QFile::copy(from + u'/' + name, dir.path() + u'/' + name)) {
            std::fprintf(stderr, "bench_startup: cannot copy %s beside %s\n", qPrintable(name),
                         qPrintable(program));
            return std::nullopt;
        }
    }
    if (shellIni) {
        QFile ini(dir.path() + u"/set.ini"_s);
        if (!ini.open(QIODevice::WriteOnly))
            return std::nullopt;
        ini.write(
            (u"[HOSTS]\nWEB1="_s + server.web1 + u"\nWEB2="_s + server.web2 + u'\n').toUtf8());
    }
    server.forget();
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    QElapsedTimer clock;
    clock.start();
    p.start(copy, args);
    if (!p.waitForStarted(10000))
        return std::nullopt;
    std::optional<Sample> sample;
    if (server.waitForLoaded(30000, [&p] { return p.state() == QProcess::Running; })) {
        Sample s;
        s.seconds = double(clock.nsecsElapsed()) / 1e9;
        s.mb = treeMb(p.processId());
        sample = s;
    }
    p.terminate();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
    }
    p.readAllStandardError();
    return sample;
}

} // namespace

int main(int argc, char* argv[])
{
    const bool shortRun = shopshell::bench::takeShortOption(argc, argv);
    QCoreApplication app(argc, argv);
    const int runs = shortRun ? 1 : argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    // The shell does not start without the card readers' libraries beside it.
    const QStringList shellFiles{shopshell::contactLibraryFileName(),
                                 shopshell::contactlessLibraryFileName()};
    const QString bin = QCoreApplication::applicationDirPath();
    DemoServer server;
    if (!server.start(QStringLiteral(SHOPSHELL_SOURCE_DIR) + u"/demo/server.py"_s)) {
        std::fprintf(stderr, "bench_startup: the demo server did not start\n");
        return 1;
    }
    const QString login = server.web1 + u"login.html?v=1&dk=1&t=1"_s;

    std::vector<double> shellTime, shellMem, minTime, minMem;
    for (int i = 0; i < runs; ++i) {
        if (auto s = runOnce(server, bin + u"/shopshell"_s, {}, shellFiles, true)) {
            shellTime.push_back(s->seconds);
            shellMem.push_back(s->mb);
        }
        if (auto s = runOnce(server, bin + u"/minimal_webview"_s, {login}, {}, false)) {
            minTime.push_back(s->seconds);
            minMem.push_back(s->mb);
        }
    }
    if (shellTime.empty() || minTime.empty()) {
        std::fprintf(stderr, "bench_startup: no page load was seen\n");
        return 1;
    }
    const double st = median(shellTime), sm = median(shellMem);
    const double mt = median(minTime), mm = median(minMem);
    std::printf("start-up to first load end of the demo login page (median of %d runs)\n",
                int(shellTime.size()));
    std::printf("  %-22s %8.3f s  %8.1f MB PSS (process tree)\n", "shell", st, sm);
    std::printf("  %-22s %8.3f s  %8.1f MB PSS (process tree)\n", "minimal WebEngine view", mt, mm);
    std::printf("  %-22s %8.2fx    %8.2fx\n", "ratio shell/minimal", st / mt, sm / mm);
    return 0;
}
