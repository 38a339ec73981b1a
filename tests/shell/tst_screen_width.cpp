// The screen question measures the screen in its real pixels: the start-up check runs in a
// process of its own for each screen (a screen of the given pixels at the given display
// scaling, on the offscreen platform), and the test reads what it measured and asked.
#include "FakeDialogs.h"
#include "shell/Platform.h"
#include "shell/Startup.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>

using namespace shopshell;
using namespace Qt::StringLiterals;

namespace {

// In the child: the real platform's width and whether the start-up check asked.
int probe(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    test::FakeDialogs dialogs;
    dialogs.nextAnswers = {IDialogs::Answer::Cancel};
    QTemporaryDir dir;
    const bool started = runStartupChecks(systemPlatform(), dialogs, dir.path());
    std::printf("width=%d asked=%d started=%d\n", systemPlatform().screenWidth(),
                int(dialogs.shown.size()), int(started));
    return 0;
}

} // namespace

class ScreenWidthTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void screenQuestionCountsDevicePixels_data()
    {
        QTest::addColumn<int>("pixels");
        QTest::addColumn<QString>("scale");
        QTest::addColumn<bool>("asks");
        QTest::newRow("1920 at 150%") << 1920 << u"1.5"_s << false;
        QTest::newRow("1920 at 200%") << 1920 << u"2"_s << false;
        QTest::newRow("1366 at 100%") << 1366 << u"1"_s << false;
        QTest::newRow("1280 at 100%") << 1280 << u"1"_s << true;
        QTest::newRow("1280 at 125%") << 1280 << u"1.25"_s << true;
    }
    void screenQuestionCountsDevicePixels()
    {
        QFETCH(int, pixels);
        QFETCH(QString, scale);
        QFETCH(bool, asks);
        QTemporaryDir dir;
        QFile config(dir.filePath(u"screen.json"_s));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral(R"({"screens":[{"name":"counter","x":0,"y":0,"width":%1,)"
                                    R"("height":1080,"logicalDpi":96,"logicalBaseDpi":96}]})")
                         .arg(pixels)
                         .toUtf8());
        config.close();

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen:configfile="_s + config.fileName());
        env.insert(u"QT_SCALE_FACTOR"_s, scale);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {u"--probe"_s});
        QVERIFY(child.waitForFinished(60000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        QCOMPARE(out, u"width=%1 asked=%2 started=1"_s.arg(pixels).arg(asks ? 1 : 0));
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0)
        return probe(1, argv);
    QCoreApplication app(argc, argv);
    ScreenWidthTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screen_width.moc"
