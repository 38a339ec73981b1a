// The device check on the demo set-up: the whole check (every probe, in parallel) beside
// its slowest single probe run alone (the floor). Goal: the whole check within 1.5x of the
// floor. The demo backend runs on loopback (web servers, API over http and https with the
// demo CA); set.ini selects what the demo does (simulated readers, test-pattern camera,
// simulated fingerprint reader).
//
//   bench_check [--short] [ROUNDS]
#include "BenchOptions.h"
#include "check/Checks.h"
#include "common/Profile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

// For an even count this takes the upper of the two middle values. An empty vector gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    const bool shortRun = bench::takeShortOption(argc, argv);
    QCoreApplication app(argc, argv);
    // Defaults to 9 rounds. A ROUNDS argument below 1 becomes 1.
    const int rounds = shortRun ? 1 : (argc > 1 ? std::max(1, atoi(argv[1])) : 9);

    // Holds the demo's tls directory and set.ini; both are removed when dir goes out of scope.
    QTemporaryDir dir;
    QProcess server;
    // Keeps stderr apart, so only stdout lines are searched for the PORTS line.
    server.setProcessChannelMode(QProcess::SeparateChannels);
    server.start(u"python3"_s, {QStringLiteral(SHOPSHELL_SOURCE_DIR) + u"/demo/server.py"_s,
                                u"--tls-dir"_s, dir.filePath(u"tls"_s)});
    QString ports;
    QElapsedTimer wait;
    wait.start();
    // Stops at the first PORTS line, after 60 s, or when the server has exited, whichever comes
    // first.
    while (ports.isEmpty() && wait.elapsed() < 60000 && server.state() != QProcess::NotRunning) {
        server.waitForReadyRead(200);
        while (server.canReadLine()) {
            const QString line = QString::fromUtf8(server.readLine()).trimmed();
            if (line.startsWith(u"PORTS "_s))
                ports = line;
        }
    }
    // Captures 1 to 4 are the web1, web2, backend and backend_tls ports, in that order.
    const QRegularExpressionMatch m =
        QRegularExpression(u"web1=(\\d+) web2=(\\d+) backend=(\\d+) backend_tls=(\\d+)"_s)
            .match(ports);
    if (!m.hasMatch()) {
        std::fprintf(stderr, "the demo backend did not start\n");
        return 1;
    }
    const QString ini = dir.filePath(u"set.ini"_s);
    const auto http = [&](int i) -> QString { return u"http://127.0.0.1:"_s + m.captured(i); };
    profile::write(ini, u"HOSTS"_s, u"WEB1"_s, http(1) + u"/"_s);
    profile::write(ini, u"HOSTS"_s, u"WEB2"_s, http(2) + u"/"_s);
    // API, IMG and DOWN all point at the same plain-http backend port.
    profile::write(ini, u"HOSTS"_s, u"API"_s, http(3));
    profile::write(ini, u"HOSTS"_s, u"IMG"_s, http(3));
    profile::write(ini, u"HOSTS"_s, u"DOWN"_s, http(3));
    profile::write(ini, u"HOSTS"_s, u"API_TLS"_s, u"https://127.0.0.1:"_s + m.captured(4));
    profile::write(ini, u"HOSTS"_s, u"CAFILE"_s, dir.filePath(u"tls/ca.pem"_s));
    profile::write(ini, u"DEVICES"_s, u"CARDS"_s, u"vendor"_s);
    profile::write(ini, u"DEVICES"_s, u"CAMERA"_s, u"testpattern"_s);
    profile::write(ini, u"DEVICES"_s, u"FINGER"_s, u"sim"_s);

    check::Options options;
    options.dataFolder = dir.path();
    options.settingsFiles = {ini};
    const int probes = check::probeCount(options);

    // Each probe alone, then the whole check; medians of the rounds.
    std::vector<std::vector<double>> alone(static_cast<size_t>(probes));
    std::vector<double> whole;
    // Each round times every probe alone, one after another, and then the whole check, so rounds
    // with a warmer machine affect both figures alike.
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < probes; ++i) {
            QElapsedTimer t;
            t.start();
            check::runProbe(options, i);
            alone[size_t(i)].push_back(double(t.nsecsElapsed()) / 1e6);
        }
        QElapsedTimer t;
        t.start();
        const check::Report report = check::run(options);
        whole.push_back(double(t.nsecsElapsed()) / 1e6);
        // Only the first round's report is printed, to show what the check found.
        if (r == 0)
            std::printf("%s\n", check::reportText(report).toUtf8().constData());
    }
    double floor = 0;
    QString slowest;
    std::printf("probe alone (median of %d):\n", rounds);
    for (int i = 0; i < probes; ++i) {
        const double ms = median(alone[size_t(i)]);
        std::printf("  %-12s %8.1f ms\n", check::probeGroup(options, i).toUtf8().constData(), ms);
        // The floor is the largest per-probe median, not the sum of the medians.
        if (ms > floor) {
            floor = ms;
            slowest = check::probeGroup(options, i);
        }
    }
    const double all = median(whole);
    // The ratio is 0 when no probe took any time. This keeps the division from producing inf.
    const double ratio = floor > 0 ? all / floor : 0;
    // On a short run no verdict is printed.
    std::printf("whole check %.1f ms, slowest probe alone (%s) %.1f ms: %.2fx (goal <= 1.5x)%s\n",
                all, slowest.toUtf8().constData(), floor, ratio,
                shortRun ? "" : (ratio <= 1.5 ? " met" : " MISSED"));
    // The exit code is 0 even when the goal is missed; only a backend that fails to start returns
    // 1.
    server.terminate();
    server.waitForFinished(5000);
    return 0;
}
