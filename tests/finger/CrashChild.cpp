// The child process of the kill test: works on a file until it is killed.
//   crash_child sync FILE BASE   one library sync of category 1 from the server at BASE
//   crash_child ini FILE         rewrites keys of set.ini in a loop, for ever
// Prints "go" once the work starts, so the test kills it inside the work.
#include "common/Dialogs.h"
#include "common/Http.h"
#include "common/Profile.h"
#include "finger/FingerLibrary.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>

using namespace shopshell;

namespace {

class SilentDialogs final : public IDialogs
{
public:
    void information(const QString&, const QString&) override {}
    void error(const QString&, const QString&) override {}
    Answer question(const QString&, Buttons, const QString&) override { return Answer::No; }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == QLatin1String("sync")) {
        SilentDialogs dialogs;
        const FingerLibrary library(args[2], args[3], args[3], dialogs,
                                    [] { return createHttpClient(); });
        std::puts("go");
        std::fflush(stdout);
        library.SyncFingerLibrary(QStringLiteral("1"), QStringLiteral("crash"), nullptr);
        return 0;
    }
    if (args.size() >= 3 && args[1] == QLatin1String("ini")) {
        std::puts("go");
        std::fflush(stdout);
        // Every round writes five keys with one mark in one access, and one key of another
        // section on its own: a reader must find each group all old or all of one round.
        for (int round = 1;; ++round) {
            const QString mark = QStringLiteral("r%1").arg(round);
            std::vector<std::pair<QString, QString>> keys;
            for (int k = 1; k <= 5; ++k)
                keys.emplace_back(QStringLiteral("K%1").arg(k), mark);
            profile::writeMany(args[2], QStringLiteral("SYSTEM"), keys);
            profile::write(args[2], QStringLiteral("ICSET"), QStringLiteral("IC_COM"), mark);
        }
    }
    std::fputs("usage: crash_child sync FILE BASE | ini FILE\n", stderr);
    return 2;
}
