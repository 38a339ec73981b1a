// First syncs of the fingerprint library from a loopback server, compared with the same
// template requests made alone (the floor), and the enumeration of the stored library.
// Goals: sync <= 1.5x floor; 10,000 <= 2.3x the time of 5,000; enumeration of 10,000
// <= 0.2 s.
//
//   bench_finger_sync [--short]      (--short: 50 and 100 templates, one round)
#include "BenchOptions.h"
#include "FingerServer.h"

#include "common/Dialogs.h"
#include "common/Http.h"
#include "finger/FingerLibrary.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

int g_count = 0;
qint64 g_chars = 0;

void count(int, const QString& text)
{
    ++g_count;
    g_chars += text.size();
}

class QuietDialogs final : public IDialogs
{
public:
    void information(const QString& text, const QString&) override
    {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
    }
    void error(const QString& text, const QString& c) override { information(text, c); }
    Answer question(const QString&, Buttons, const QString&) override { return Answer::Yes; }
};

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
    QuietDialogs dialogs;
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
    QuietDialogs dialogs;
    const FingerLibrary library(file, u"http://memory"_s, u"http://memory"_s, dialogs,
                                [=] { return std::make_unique<MemoryHttp>(n, size); });
    g_count = 0;
    QElapsedTimer t;
    t.start();
    library.SyncFingerLibrary(u"1"_s, u"bench"_s, count);
    return seconds(t);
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
    QCoreApplication app(argc, argv);
    test::FingerServer server(QString::fromUtf8(SHOPSHELL_FINGER_SERVER));
    QTemporaryDir dir;
    const int size = 1500;
    const int rounds = shortRun ? 1 : 3; // the best of three: the machine is shared
    // The two library sizes compared (a short run: 50 and 100).
    const int small = shortRun ? 50 : 5000;
    const int large = 2 * small;

    server.generate(large, size);
    floorTime(server, shortRun ? 10 : 300); // warm up both sides

    double floor5 = 1e9, sync5 = 1e9, sync10 = 1e9, cpuFloor = 0, cpu5 = 0, cpu10 = 0;
    int stored5 = 0, stored10 = 0;
    QString file10;
    for (int round = 0; round < rounds; ++round) {
        server.generate(small, size);
        double cpuF = cpuSeconds();
        const double f5 = floorTime(server, small);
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

        server.generate(large, size);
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

    QuietDialogs dialogs;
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

    double mem5 = 1e9, mem10 = 1e9;
    for (int round = 0; round < rounds; ++round) {
        mem5 =
            std::min(mem5, memorySyncTime(dir.filePath(u"mem5-%1.fpl"_s.arg(round)), small, size));
        mem10 = std::min(mem10,
                         memorySyncTime(dir.filePath(u"mem10-%1.fpl"_s.arg(round)), large, size));
    }

    std::printf("best of %d runs, templates of %d bytes\n", rounds, size);
    std::printf("floor: %d template requests alone      %8.3f s;"
                "                      CPU of this process %.3f s\n",
                small, floor5, cpuFloor);
    std::printf("first sync of %d (%d stored, %.1f MB) %8.3f s  = %.2fx floor (goal <= 1.5);"
                " CPU of this process %.3f s\n",
                small, stored5, double(QFileInfo(dir.filePath(u"finger5-0.fpl"_s)).size()) / 1e6,
                sync5, sync5 / floor5, cpu5);
    std::printf("first sync of %d (%d stored, %.1f MB) %7.3f s  = %.2fx the %d (goal <= "
                "2.3); CPU of this process %.3f s\n",
                large, stored10, double(QFileInfo(file10).size()) / 1e6, sync10, sync10 / sync5,
                small, cpu10);
    std::printf("library alone (answers in memory): %d %.3f s, %d %.3f s = %.2fx\n", small, mem5,
                large, mem10, mem10 / mem5);
    std::printf("enumeration of %d (%d callbacks)    %8.3f s  (goal <= 0.2 for 10000)\n", large,
                g_count, enum10);
    return 0;
}
