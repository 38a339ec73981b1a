// First syncs of the fingerprint library from a loopback server, compared with the same
// template requests made alone (the floor), and the enumeration of the stored library.
// Goals: sync <= 1.5x floor; 10,000 <= 2.3x the time of 5,000; enumeration of 10,000
// <= 0.2 s.
#include "FingerServer.h"

#include "common/Dialogs.h"
#include "common/Http.h"
#include "finger/FingerLibrary.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    test::FingerServer server(QString::fromUtf8(SHOPSHELL_FINGER_SERVER));
    QTemporaryDir dir;
    const int size = 1500;

    server.generate(10000, size);
    floorTime(server, 300); // warm up both sides
    const double floor5 = floorTime(server, 5000);

    server.generate(5000, size);
    const QString file5 = dir.filePath(u"finger5.fpl"_s);
    const double sync5 = syncTime(server, file5);
    const int stored5 = g_count;

    server.generate(10000, size);
    const QString file10 = dir.filePath(u"finger10.fpl"_s);
    const double sync10 = syncTime(server, file10);
    const int stored10 = g_count;

    QuietDialogs dialogs;
    const FingerLibrary library(file10, server.base(), server.base(), dialogs,
                                [] { return createHttpClient(); });
    g_count = 0;
    QElapsedTimer t;
    t.start();
    library.EnumFingerTemplates(u"1"_s, count);
    const double enum10 = seconds(t);

    std::printf("floor: 5,000 template requests alone      %8.3f s\n", floor5);
    std::printf("first sync of 5,000 (%d stored, %.1f MB) %8.3f s  = %.2fx floor (goal <= 1.5)\n",
                stored5, double(QFileInfo(file5).size()) / 1e6, sync5, sync5 / floor5);
    std::printf(
        "first sync of 10,000 (%d stored, %.1f MB) %7.3f s  = %.2fx the 5,000 (goal <= 2.3)\n",
        stored10, double(QFileInfo(file10).size()) / 1e6, sync10, sync10 / sync5);
    std::printf("enumeration of 10,000 (%d callbacks)    %8.3f s  (goal <= 0.2)\n", g_count,
                enum10);
    return 0;
}
