// Times the private-profile layer on a fingerprint-library-sized file: 10,000 keys of about
// 500 characters, some 5 MB.
//
//   bench_profile [--short]      (--short: 200 keys, each step once)

#include "BenchOptions.h"

#include "common/Profile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <string>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

// This is set once in main before any measure call, and it cuts every measurement down to one
// repetition.
bool g_short = false;

// The printed figure is the mean per repetition, the total time divided by repeat. For example, 20
// reads taking 40 ms in all print as 2.00 ms.
void measure(const std::string& what, int repeat, const std::function<void()>& work)
{
    if (g_short)
        repeat = 1;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < repeat; ++i) {
        work();
    }
    std::printf("%-40s %8.2f ms\n", what.c_str(), double(timer.nsecsElapsed()) / 1e6 / repeat);
}

} // namespace

int main(int argc, char** argv)
{
    g_short = bench::takeShortOption(argc, argv);
    QTemporaryDir dir;
    const QString file = dir.filePath(u"finger.fpl"_s);
    const int count = g_short ? 200 : 10000;
    std::vector<std::pair<QString, QString>> pairs;
    std::vector<std::pair<QString, QString>> request;
    for (int i = 0; i < count; ++i) {
        // Keys look like M7_F7, and each value is 500 copies of one letter that cycles A to Z with
        // i. request holds the same keys with empty values for readMany.
        pairs.emplace_back(u"M%1_F%2"_s.arg(i).arg(i % 10), QString(500, QChar(u'A' + i % 26)));
        request.emplace_back(pairs.back().first, QString());
    }

    measure("writeMany " + std::to_string(count) + " new keys", 1,
            [&] { profile::writeMany(file, u"FP"_s, pairs); });
    std::printf("%-40s %8.2f MB\n", "file size", double(QFile(file).size()) / 1e6);
    measure("read the last key", 20,
            [&] { profile::read(file, u"FP"_s, pairs.back().first, QString()); });
    measure("read a missing key", 20, [&] { profile::read(file, u"FP"_s, u"none"_s, QString()); });
    measure("keys of the section", 20, [&] { profile::keys(file, u"FP"_s); });
    measure("readMany all " + std::to_string(count) + " keys", 10,
            [&] { profile::readMany(file, u"FP"_s, request); });
    // Every value becomes 500 'z' characters, so the second writeMany replaces the content of keys
    // that already exist.
    for (auto& pair : pairs) {
        pair.second = QString(500, u'z');
    }
    measure("writeMany " + std::to_string(count) + " existing keys", 5,
            [&] { profile::writeMany(file, u"FP"_s, pairs); });
    // M1_F1 is written at i=1, so this rewrites an existing key in both the full and the short
    // run.
    measure("write one key", 10, [&] { profile::write(file, u"FP"_s, u"M1_F1"_s, u"x"_s); });
    return 0;
}
