// First syncs of the fingerprint library from a loopback server, compared with the same
// template requests made alone (the floor), and the enumeration of the stored library.
// Goals: sync of 5,000 <= 1.2x floor; 10,000 <= 2.3x the time of 5,000; enumeration of
// 10,000 <= 0.2 s; withdrawal of 5,000 users from a library of 10,000 <= 2x the writing of
// 5,000 templates. A shop of 100,000: first sync <= 1.5x the floor of the same 100,000
// requests; over the link simulator (20 ms, 20 Mbit/s) <= 1.2x curl --parallel-max 8; the
// sync's peak memory <= 64 MB above the process before it; the library alone (answers in
// memory) <= 25x its time at 5,000; enumeration of 100,000 <= 0.5 s.
// `--short`: one round of small sizes, nothing judged. `--only N`: only the shop of N on
// loopback (the floor, the first sync with its peak memory, the enumeration), in a process
// that has done nothing else. `--loopback`: everything but the link simulator (minutes).
#include "BenchOptions.h"
#include "FingerServer.h"

#include "QuietDialogs.h"
#include "common/Dialogs.h"
#include "common/Http.h"
#include "common/Profile.h"
#include "finger/FingerLibrary.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

using namespace Qt::StringLiterals;
using namespace shopshell;

using bench::QuietDialogs;

namespace {

constexpr int kSize = 1500; // bytes of a template

int g_count = 0;
qint64 g_chars = 0;

void count(int, const QString& text)
{
    ++g_count;
    g_chars += text.size();
}

double seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// The template requests of a first sync, alone, with one client.
double floorTime(test::FingerServer& server, int n)
{
    auto http = createHttpClient();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        const QString name = u"finger/%1/%2.tpl"_s.arg(i + 1).arg(i + 1);
        const HttpResponse r = http->get(FingerLibrary::templateUrl(server.base(), name));
        if (r.body.isEmpty())
            std::fprintf(stderr, "empty template answer for %s\n", qPrintable(name));
    }
    return seconds(t);
}

double syncTime(test::FingerServer& server, const QString& file)
{
    QuietDialogs dialogs(IDialogs::Answer::Yes);
    const FingerLibrary library(file, server.base(), server.base(), dialogs,
                                [] { return createHttpClient(); });
    g_count = 0;
    QElapsedTimer t;
    t.start();
    library.SyncFingerLibrary(u"1"_s, u"bench"_s, count);
    return seconds(t);
}

// The same answers held in memory: what the library itself costs (JSON reading, the
// gathered writes, the file), without any network or server.
class MemoryHttp final : public IHttpClient
{
public:
    // A change list that withdraws every other user of 1..2*count, after version `after`.
    static QByteArray withdrawals(int count, int after)
    {
        QByteArray list = "{\"code\":\"1\",\"msg\":\"\",\"data\":[";
        for (int i = 1; i <= count; ++i) {
            if (i > 1)
                list += ',';
            list += "{\"userid\":\"" + QByteArray::number(2 * i - 1) +
                    "\",\"userlb\":\"1\",\"fingername\":\"\",\"version\":" +
                    QByteArray::number(after + i) + "}";
        }
        return list + "]}";
    }
    MemoryHttp(QByteArray list, int size) : m_size(size), m_list(std::move(list)) {}
    MemoryHttp(int count, int size) : m_size(size)
    {
        QByteArray list = "{\"code\":\"1\",\"msg\":\"\",\"data\":[";
        for (int i = 1; i <= count; ++i) {
            if (i > 1)
                list += ',';
            list += "{\"userid\":\"" + QByteArray::number(i) +
                    "\",\"userlb\":\"1\",\"fingername\":\"f" + QByteArray::number(i) +
                    "\",\"version\":" + QByteArray::number(i) + "}";
        }
        m_list = list + "]}";
    }
    HttpResponse postJson(const QString&, const QByteArray&) override
    {
        return {200, m_list, {}, {}};
    }
    HttpResponse get(const QString& url, const HttpHeaders&, bool) override
    {
        const QByteArray id = url.section(u'=', -1).toLatin1();
        QByteArray body = "{\"code\":\"1\",\"msg\":\"\",\"data\":\"";
        body += QByteArray(m_size - id.size(), 'Q') + id + "\"}";
        return {200, body, {}, {}};
    }
    HeadResult head(const QString&) override { return {}; }
    QByteArray getRange(const QString&, const QByteArray&) override { return {}; }

private:
    int m_size;
    QByteArray m_list;
};

double memorySyncTime(const QString& file, int n, int size)
{
    QuietDialogs dialogs(IDialogs::Answer::Yes);
    const FingerLibrary library(file, u"http://memory"_s, u"http://memory"_s, dialogs,
                                [=] { return std::make_unique<MemoryHttp>(n, size); });
    g_count = 0;
    QElapsedTimer t;
    t.start();
    library.SyncFingerLibrary(u"1"_s, u"bench"_s, count);
    return seconds(t);
}

// The link simulator of the tests in front of the loopback server: a shop's link with the
// given round trip and 20 Mbit/s each way.
class LinkSimulator
{
public:
    LinkSimulator(int targetPort, int rttMs)
    {
        m_process.setProgram(u"python3"_s);
        m_process.setArguments({QString::fromUtf8(SHOPSHELL_LINK_SIMULATOR), u"--target-port"_s,
                                QString::number(targetPort), u"--rtt-ms"_s, QString::number(rttMs),
                                u"--rate-mbit"_s, u"20"_s});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            throw std::runtime_error("link_simulator.py did not start");
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(20000))
                throw std::runtime_error("link_simulator.py gave no port");
        }
        m_base = u"http://127.0.0.1:"_s + QString::fromLatin1(m_process.readLine().trimmed());
    }
    ~LinkSimulator()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    const QString& base() const { return m_base; }

private:
    QProcess m_process;
    QString m_base;
};

// The floor over the link: curl fetching the same template addresses, 8 at a time.
double curlParallelTime(const QString& base, int n, const QString& dir)
{
    const QString config = dir + u"/curl.cfg"_s;
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    for (int i = 0; i < n; ++i) {
        const QString name = u"finger/%1/%2.tpl"_s.arg(i + 1).arg(i + 1);
        f.write("url = \"" + FingerLibrary::templateUrl(base, name).toUtf8() +
                "\"\noutput = \"/dev/null\"\n");
    }
    f.close();
    QProcess curl;
    QElapsedTimer t;
    t.start();
    curl.start(u"curl"_s, {u"--silent"_s, u"--fail"_s, u"--parallel"_s, u"--parallel-max"_s, u"8"_s,
                           u"--config"_s, config});
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
        return -1;
    }
    return seconds(t);
}

double linkSyncTime(const QString& base, const QString& file, int inFlight)
{
    QuietDialogs dialogs(IDialogs::Answer::Yes);
    const FingerLibrary library(
        file, base, base, dialogs, [] { return createHttpClient(); },
        FingerSyncOptions{.maxInFlight = inFlight, .cancel = {}, .now = {}});
    g_count = 0;
    QElapsedTimer t;
    t.start();
    library.SyncFingerLibrary(u"1"_s, u"bench"_s, count);
    return seconds(t);
}

struct LinkFigures
{
    int rtt = 0;
    int n = 0;
    double floor = 0, sync = 0, sequential = 0;
    int stored = 0;
};

// Through the link simulator with round trip `rtt`: curl's parallel floor and the first sync
// of `n` templates (the file `dir`/`name`); with `sequential` > 0 also the one-at-a-time sync
// (as before), measured on that many templates and scaled to `n`.
LinkFigures linkRun(test::FingerServer& server, int rtt, int n, int sequential, const QString& dir,
                    const QString& name)
{
    LinkSimulator simulator(server.base().section(u':', -1).toInt(), rtt);
    LinkFigures f;
    f.rtt = rtt;
    f.n = n;
    if (sequential > 0) {
        server.generate(sequential, kSize);
        f.sequential = linkSyncTime(simulator.base(), dir + u"/seq-"_s + name, 1) * n / sequential;
    }
    server.generate(n, kSize);
    f.floor = curlParallelTime(simulator.base(), n, dir);
    f.sync = linkSyncTime(simulator.base(), dir + u'/' + name, FingerSyncOptions{}.maxInFlight);
    f.stored = g_count;
    return f;
}

// Withdrawal of `count` users (every other one) from a library of 2 * count templates,
// answers in memory; and the same with one rewrite of the file per user (the way before the
// many-keys removal), measured on `oneByOne` users and scaled to `count`.
struct Withdrawal
{
    double many = 0;
    double oneByOneScaled = 0;
    int left = 0;
};

Withdrawal withdrawalTime(const QString& dir, int count, int size, int oneByOne)
{
    const QString full = dir + u"/full.fpl"_s;
    QFile::remove(full);
    memorySyncTime(full, 2 * count, size);
    Withdrawal w;
    const QString file = dir + u"/withdraw.fpl"_s;
    QFile::remove(file);
    QFile::copy(full, file);
    {
        QuietDialogs dialogs(IDialogs::Answer::Yes);
        const QByteArray list = MemoryHttp::withdrawals(count, 2 * count);
        const FingerLibrary library(file, u"http://memory"_s, u"http://memory"_s, dialogs,
                                    [=] { return std::make_unique<MemoryHttp>(list, size); });
        QElapsedTimer t;
        t.start();
        library.SyncFingerLibrary(u"1"_s, u"bench"_s, nullptr);
        w.many = seconds(t);
        w.left = int(profile::keys(file, u"CONTENT1"_s).size());
    }
    QFile::remove(file);
    QFile::copy(full, file);
    {
        QuietDialogs dialogs(IDialogs::Answer::Yes);
        const FingerLibrary library(file, u"http://memory"_s, u"http://memory"_s, dialogs, {});
        QElapsedTimer t;
        t.start();
        for (int i = 1; i <= oneByOne; ++i)
            library.DeleteFingerTemplate(u"1"_s, QString::number(2 * i - 1));
        w.oneByOneScaled = seconds(t) * count / oneByOne;
    }
    return w;
}

// The resident memory of this process now and its peak since the last resetPeak(), in MB.
double statusMb(const char* field)
{
    QFile f(u"/proc/self/status"_s);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return double(line.mid(qsizetype(std::strlen(field)))
                              .trimmed()
                              .split(' ')
                              .value(0)
                              .toLongLong()) /
                   1024.0;
    }
    return 0;
}

void resetPeak()
{
    QFile f(u"/proc/self/clear_refs"_s);
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// A shop of `n` on loopback: the template requests alone (the floor), the first sync with
// the peak memory it adds to the process, the enumeration of the stored library (best of
// `rounds`).
struct Shop
{
    int n = 0;
    double floor = 0, sync = 0, peak = 0, enumeration = 1e9;
    int stored = 0, enumerated = 0;
    qint64 fileBytes = 0;
};

Shop shopRun(test::FingerServer& server, const QString& file, int n, int rounds)
{
    Shop shop;
    shop.n = n;
    server.generate(n, kSize);
    shop.floor = floorTime(server, n);
    const double rssBefore = statusMb("VmRSS:");
    resetPeak();
    shop.sync = syncTime(server, file);
    shop.peak = statusMb("VmHWM:") - rssBefore;
    shop.stored = g_count;
    shop.fileBytes = QFileInfo(file).size();
    QuietDialogs dialogs(IDialogs::Answer::Yes);
    const FingerLibrary library(file, server.base(), server.base(), dialogs,
                                [] { return createHttpClient(); });
    for (int round = 0; round < rounds; ++round) {
        g_count = 0;
        QElapsedTimer t;
        t.start();
        library.EnumFingerTemplates(u"1"_s, count);
        shop.enumeration = std::min(shop.enumeration, seconds(t));
    }
    shop.enumerated = g_count;
    return shop;
}

void printShop(const Shop& shop)
{
    std::printf("shop of %d: floor %.3f s; first sync (%d stored, %.1f MB) %.3f s = %.2fx floor "
                "(goal <= 1.5); peak memory %.1f MB above the process before it (goal <= 64)\n",
                shop.n, shop.floor, shop.stored, double(shop.fileBytes) / 1e6, shop.sync,
                shop.sync / shop.floor, shop.peak);
    std::printf("enumeration of %d (%d callbacks)    %8.3f s  (goal <= 0.5)\n", shop.n,
                shop.enumerated, shop.enumeration);
}

} // namespace

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int main(int argc, char** argv)
{
    const bool shortRun = bench::takeShortOption(argc, argv);
    const int only = argc >= 3 && std::strcmp(argv[1], "--only") == 0 ? std::atoi(argv[2]) : 0;
    const bool loopbackOnly = argc >= 2 && std::strcmp(argv[1], "--loopback") == 0;
    QCoreApplication app(argc, argv);
    test::FingerServer server(QString::fromUtf8(SHOPSHELL_FINGER_SERVER));
    QTemporaryDir dir;
    const int size = kSize;
    const int rounds = shortRun ? 1 : 3; // the best of three: the machine is shared
    if (only > 0) {
        std::printf("only the shop of %d on loopback, templates of %d bytes\n", only, size);
        printShop(shopRun(server, dir.filePath(u"finger-only.fpl"_s), only, rounds));
        return 0;
    }
    const int n5 = shortRun ? 200 : 5000;
    const int n10 = 2 * n5;

    server.generate(n10, size);
    floorTime(server, shortRun ? 20 : 300); // warm up both sides

    double floor5 = 1e9, sync5 = 1e9, sync10 = 1e9, cpuFloor = 0, cpu5 = 0, cpu10 = 0;
    int stored5 = 0, stored10 = 0;
    QString file10;
    for (int round = 0; round < rounds; ++round) {
        server.generate(n5, size);
        double cpuF = cpuSeconds();
        const double f5 = floorTime(server, n5);
        cpuF = cpuSeconds() - cpuF;
        if (f5 < floor5) {
            floor5 = f5;
            cpuFloor = cpuF;
        }

        const QString file5 = dir.filePath(u"finger5-%1.fpl"_s.arg(round));
        double cpu = cpuSeconds();
        const double s5 = syncTime(server, file5);
        cpu = cpuSeconds() - cpu;
        if (s5 < sync5) {
            sync5 = s5;
            cpu5 = cpu;
        }
        stored5 = g_count;

        server.generate(n10, size);
        file10 = dir.filePath(u"finger10-%1.fpl"_s.arg(round));
        cpu = cpuSeconds();
        const double s10 = syncTime(server, file10);
        cpu = cpuSeconds() - cpu;
        if (s10 < sync10) {
            sync10 = s10;
            cpu10 = cpu;
        }
        stored10 = g_count;
    }

    QuietDialogs dialogs(IDialogs::Answer::Yes);
    const FingerLibrary library(file10, server.base(), server.base(), dialogs,
                                [] { return createHttpClient(); });
    double enum10 = 1e9;
    for (int round = 0; round < rounds; ++round) {
        g_count = 0;
        QElapsedTimer t;
        t.start();
        library.EnumFingerTemplates(u"1"_s, count);
        enum10 = std::min(enum10, seconds(t));
    }
    const int enumerated = g_count;

    double mem5 = 1e9, mem10 = 1e9;
    for (int round = 0; round < rounds; ++round) {
        mem5 = std::min(mem5, memorySyncTime(dir.filePath(u"mem5-%1.fpl"_s.arg(round)), n5, size));
        mem10 =
            std::min(mem10, memorySyncTime(dir.filePath(u"mem10-%1.fpl"_s.arg(round)), n10, size));
    }

    Withdrawal withdrawal{1e9, 1e9, 0};
    for (int round = 0; round < rounds; ++round) {
        const Withdrawal w = withdrawalTime(dir.path(), n5, size, shortRun ? 10 : 50);
        withdrawal.many = std::min(withdrawal.many, w.many);
        withdrawal.oneByOneScaled = std::min(withdrawal.oneByOneScaled, w.oneByOneScaled);
        withdrawal.left = w.left;
    }

    // A shop of 100,000: the first sync beside the same requests alone, once each (minutes
    // on this machine), its peak memory, the library alone and the enumeration.
    const int n100 = shortRun ? 2000 : 100000;
    const Shop shop100 = shopRun(server, dir.filePath(u"finger100.fpl"_s), n100, rounds);
    const double mem100 = memorySyncTime(dir.filePath(u"mem100.fpl"_s), n100, size);
    QFile::remove(dir.filePath(u"mem100.fpl"_s));

    // Over the simulated shop link: the first sync beside curl's parallel floor, and the
    // one-request-at-a-time sync, measured on a tenth of the templates and scaled.
    std::vector<LinkFigures> link;
    const int nLink = shortRun ? 100 : 5000;
    const int nSequential = nLink / 10;
    LinkFigures link100;
    if (!loopbackOnly) {
        for (const int rtt : {20, 50})
            link.push_back(
                linkRun(server, rtt, nLink, nSequential, dir.path(), u"link-%1.fpl"_s.arg(rtt)));
        // 100,000 over the 20 ms link beside curl.
        link100 = linkRun(server, 20, shortRun ? 300 : n100, 0, dir.path(), u"link100.fpl"_s);
    }

    std::printf("best of %d runs, templates of %d bytes%s\n", rounds, size,
                shortRun ? " (--short: small sizes, nothing judged)" : "");
    std::printf("floor: %d template requests alone      %8.3f s;"
                "                      CPU of this process %.3f s\n",
                n5, floor5, cpuFloor);
    std::printf("first sync of %d (%d stored, %.1f MB) %8.3f s  = %.2fx floor (goal <= 1.2);"
                " CPU of this process %.3f s\n",
                n5, stored5, double(QFileInfo(dir.filePath(u"finger5-0.fpl"_s)).size()) / 1e6,
                sync5, sync5 / floor5, cpu5);
    std::printf("first sync of %d (%d stored, %.1f MB) %7.3f s  = %.2fx the %d (goal <= "
                "2.3); CPU of this process %.3f s\n",
                n10, stored10, double(QFileInfo(file10).size()) / 1e6, sync10, sync10 / sync5, n5,
                cpu10);
    std::printf("library alone (answers in memory): %d %.3f s, %d %.3f s = %.2fx\n", n5, mem5, n10,
                mem10, mem10 / mem5);
    std::printf("enumeration of %d (%d callbacks)    %8.3f s  (goal <= 0.2)\n", n10, enumerated,
                enum10);
    std::printf("withdrawal of %d users from %d (%d left, answers in memory) %.3f s = %.2fx "
                "writing %d templates (%.3f s; goal <= 2); one rewrite per user, as before: "
                "%.1f s (scaled from %d)\n",
                n5, n10, withdrawal.left, withdrawal.many, withdrawal.many / mem5, n5, mem5,
                withdrawal.oneByOneScaled, shortRun ? 10 : 50);
    printShop(shop100);
    std::printf("library alone (answers in memory): %d %.3f s = %.1fx the %d (goal <= 25)\n", n100,
                mem100, mem100 / mem5, n5);
    if (!loopbackOnly)
        std::printf("over the link simulator, 20 ms round trip, 20 Mbit/s: first sync of %d (%d "
                    "stored) %.2f s = %.2fx curl --parallel-max 8 (%.2f s; goal <= 1.2)\n",
                    link100.n, link100.stored, link100.sync, link100.sync / link100.floor,
                    link100.floor);
    for (const LinkFigures& f : link) {
        std::printf(
            "over the link simulator, %d ms round trip, 20 Mbit/s: first sync of %d "
            "(%d stored, at most %d in flight) %.2f s = %.2fx curl --parallel-max 8 (%.2f s; "
            "goal <= 1.5); one at a time (as before) %.1f s = %.1fx (scaled from %d)\n",
            f.rtt, nLink, f.stored, FingerSyncOptions{}.maxInFlight, f.sync, f.sync / f.floor,
            f.floor, f.sequential, f.sequential / f.floor, nSequential);
    }
    return 0;
}
