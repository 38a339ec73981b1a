// Times the private-profile layer on a fingerprint-library-sized file: 10,000 keys of about
// 500 characters, some 5 MB.

#include "common/Profile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

void measure(const char* what, int repeat, const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < repeat; ++i) {
        work();
    }
    std::printf("%-40s %8.2f ms\n", what, double(timer.nsecsElapsed()) / 1e6 / repeat);
}

} // namespace

int main()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(u"finger.fpl"_s);
    constexpr int count = 10000;
    std::vector<std::pair<QString, QString>> pairs;
    std::vector<std::pair<QString, QString>> request;
    for (int i = 0; i < count; ++i) {
        pairs.emplace_back(u"M%1_F%2"_s.arg(i).arg(i % 10), QString(500, QChar(u'A' + i % 26)));
        request.emplace_back(pairs.back().first, QString());
    }

    measure("writeMany 10000 new keys", 1, [&] { profile::writeMany(file, u"FP"_s, pairs); });
    std::printf("%-40s %8.2f MB\n", "file size", double(QFile(file).size()) / 1e6);
    measure("read the last key", 20,
            [&] { profile::read(file, u"FP"_s, pairs.back().first, QString()); });
    measure("read a missing key", 20, [&] { profile::read(file, u"FP"_s, u"none"_s, QString()); });
    measure("keys of the section", 20, [&] { profile::keys(file, u"FP"_s); });
    measure("readMany all 10000 keys", 10, [&] { profile::readMany(file, u"FP"_s, request); });
    for (auto& pair : pairs) {
        pair.second = QString(500, u'z');
    }
    measure("writeMany 10000 existing keys", 5, [&] { profile::writeMany(file, u"FP"_s, pairs); });
    measure("write one key", 10, [&] { profile::write(file, u"FP"_s, u"M1_F1"_s, u"x"_s); });
    return 0;
}
