// shopshell-check: the counter's device check for IT.
//
//   shopshell-check [--json] [--zip [FILE]] [--print-test [QUEUE]]
//
// Runs every check of the settings, the data folder, the card readers, the fingerprint
// reader, the camera, the printers, the configured servers, the engine's sandbox and the
// versions, and prints one line per check (or, with --json, one JSON object). With --zip
// it also writes the diagnostics file (the report, the support logs, the settings files
// with their secrets replaced by "***"): to FILE, or to the user's download folder as
// shopshell-诊断-YYYYMMDD-HHMMSS.zip. With --print-test it also prints a test receipt with a
// ruler of the paper's width (and, on a queue without a driver, opens the cash drawer) on
// QUEUE or the default printer. Exit status 0 when every check of what is configured
// passed, 1 when one failed, 2 for wrong usage or a zip that could not be written.
#include "check/Checks.h"
#include "check/Diagnostics.h"
#include "check/ZipWriter.h"
#include "common/AppDir.h"
#include "common/SafeFile.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

int usage()
{
    std::fputs("usage: shopshell-check [--json] [--zip [FILE]] [--print-test [QUEUE]]\n", stderr);
    return 2;
}

void print(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    bool json = false;
    bool zip = false;
    QString zipPath;
    bool printTest = false;
    QString testQueue;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == u"--json"_s) {
            json = true;
        } else if (args[i] == u"--zip"_s) {
            zip = true;
            if (i + 1 < args.size() && !args[i + 1].startsWith(u"--"_s))
                zipPath = args[++i];
        } else if (args[i] == u"--print-test"_s) {
            printTest = true;
            if (i + 1 < args.size() && !args[i + 1].startsWith(u"--"_s))
                testQueue = args[++i];
        } else {
            return usage();
        }
    }

    if (zip && !zipPath.isEmpty()) {
        // Refused before any probe runs: a link, a FIFO or a device at the target, a link
        // planted on its way, or (for root) a folder another account can write.
        const QString problem = shopshell::ZipWriter::targetProblem(zipPath);
        if (!problem.isEmpty()) {
            print(stderr, u"诊断文件无法写入 %1：%2\n"_s.arg(zipPath, problem));
            const std::optional<QString> owner =
                shopshell::safefile::foreignWriterOf(shopshell::safefile::splitPath(zipPath).first);
            if (owner && !owner->isEmpty())
                print(stderr,
                      shopshell::safefile::runuserCommand(*owner, u"shopshell-check"_s, args) +
                          u'\n');
            return 2;
        }
    }

    shopshell::check::Options options;
    options.trustFromRootOnly = shopshell::isInstalledBuild();
    options.dataFolder = shopshell::dataDir();
    options.settingsFiles = shopshell::check::settingsFiles();
    options.engineVersion = QString::fromLatin1(qWebEngineChromiumVersion());
    shopshell::check::Report report = shopshell::check::run(options);
    if (printTest)
        report.lines.append(shopshell::check::printTestReceipt(options, testQueue));

    if (json)
        print(stdout, QString::fromUtf8(QJsonDocument(shopshell::check::reportJson(report))
                                            .toJson(QJsonDocument::Indented)));
    else
        print(stdout, shopshell::check::reportText(report));

    if (zip) {
        if (zipPath.isEmpty())
            zipPath = shopshell::check::defaultZipPath();
        QString error;
        if (!shopshell::check::writeDiagnosticsZip(zipPath, report, options, &error)) {
            print(stderr, u"诊断文件无法写入 %1：%2\n"_s.arg(zipPath, error));
            return 2;
        }
        print(json ? stderr : stdout, u"诊断信息已保存：%1\n"_s.arg(zipPath));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Probes that did not end in time may still run on their threads: end at once.
    std::_Exit(report.ok() ? 0 : 1);
}
