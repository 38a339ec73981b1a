// The supervisor that /usr/bin/shopshell runs, as a process from a folder of its own: which
// ends of the program it answers with a restart, its limit, and the real program killed
// under it.
#include "TestPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

namespace {

// Stands in for the program: each run appends "<pid> <token>" to "runs" and does what the
// next line of "plan" says (end by a signal, exit with a status, or wait to be ended).
const char* const kStandIn = R"SH(#!/bin/sh
dir=$(dirname "$0")
n=$(cat "$dir/runs" 2>/dev/null | wc -l)
echo "$$ $1" >>"$dir/runs"
action=$(sed -n "$((n + 1))p" "$dir/plan")
case "$action" in
segv) kill -SEGV $$ ;;
kill) kill -KILL $$ ;;
term) kill -TERM $$ ;;
exit*) exit "${action#exit}" ;;
esac
exec sleep 600
)SH";

QString readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QStringList runs(const QTemporaryDir& dir)
{
    return readAll(dir.filePath(u"runs"_s)).split(u'\n', Qt::SkipEmptyParts);
}

// The supervisor's child, from /proc.
qint64 childOf(qint64 pid)
{
    const QString children = readAll(u"/proc/%1/task/%1/children"_s.arg(pid)).trimmed();
    return children.section(u' ', 0, 0).toLongLong();
}

bool copyExecutable(const QString& from, const QString& to)
{
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

class SupervisorTest : public QObject
{
    Q_OBJECT

private:
    static QString supervisorBinary()
    {
        return shopshell::test::binaryDir() + u"/bin/shopshell-supervisor"_s;
    }

    // A folder with the supervisor and the stand-in following `plan`.
    static bool prepare(const QTemporaryDir& dir, const QStringList& plan)
    {
        if (!copyExecutable(supervisorBinary(), dir.filePath(u"shopshell-supervisor"_s)))
            return false;
        QFile script(dir.filePath(u"shopshell"_s));
        QFile planFile(dir.filePath(u"plan"_s));
        if (!script.open(QIODevice::WriteOnly) || !planFile.open(QIODevice::WriteOnly))
            return false;
        script.write(kStandIn);
        planFile.write(plan.join(u'\n').toUtf8() + '\n');
        return script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    static void stop(QProcess& p)
    {
        if (p.state() == QProcess::NotRunning)
            return;
        p.terminate();
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }

private Q_SLOTS:
    // What each end of the program leads to. "wait" is a run that keeps going until the
    // supervisor is stopped.
    void endsAndRestarts_data()
    {
        QTest::addColumn<QStringList>("plan");
        QTest::addColumn<bool>("withDisplay");
        QTest::addColumn<int>("expectedRuns");
        QTest::newRow("SIGSEGV") << QStringList{u"segv"_s, u"wait"_s} << true << 2;
        QTest::newRow("SIGKILL") << QStringList{u"kill"_s, u"wait"_s} << true << 2;
        QTest::newRow("failure status, display there")
            << QStringList{u"exit3"_s, u"wait"_s} << true << 2;
        QTest::newRow("failure status, display gone") << QStringList{u"exit3"_s} << false << 1;
        QTest::newRow("SIGTERM") << QStringList{u"term"_s} << true << 1;
        QTest::newRow("normal quit") << QStringList{u"exit0"_s} << true << 1;
    }
    void endsAndRestarts()
    {
        QFETCH(QStringList, plan);
        QFETCH(bool, withDisplay);
        QFETCH(int, expectedRuns);
        QTemporaryDir dir;
        QVERIFY(prepare(dir, plan));
        QProcess supervisor;
        if (!withDisplay) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(u"DISPLAY"_s, u":4097"_s);
            supervisor.setProcessEnvironment(env);
        }
        QElapsedTimer sinceFirst;
        supervisor.start(dir.filePath(u"shopshell-supervisor"_s), {u"tok-7"_s});
        QVERIFY(supervisor.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!runs(dir).isEmpty(), 10000);
        sinceFirst.start();
        // The token reaches the program and is gone from the supervisor's command line.
        QCOMPARE(runs(dir).first().section(u' ', 1), u"tok-7"_s);
        QVERIFY(!readAll(u"/proc/%1/cmdline"_s.arg(supervisor.processId())).contains(u"tok-7"_s) ||
                supervisor.state() == QProcess::NotRunning);

        if (plan.last() == u"wait"_s) {
            QTRY_COMPARE_WITH_TIMEOUT(runs(dir).size(), expectedRuns, 15000);
            QVERIFY2(sinceFirst.elapsed() >= 1900,
                     qPrintable(QString::number(sinceFirst.elapsed())));
            const qint64 program = runs(dir).last().section(u' ', 0, 0).toLongLong();
            QTRY_VERIFY_WITH_TIMEOUT(childOf(supervisor.processId()) == program, 10000);
            // Stopping the supervisor stops the program and ends both for good.
            ::kill(pid_t(supervisor.processId()), SIGTERM);
            QVERIFY(supervisor.waitForFinished(10000));
            QCOMPARE(supervisor.exitStatus(), QProcess::NormalExit);
            QCOMPARE(supervisor.exitCode(), 0);
            QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(program), 0) != 0, 10000);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(supervisor.state(), QProcess::NotRunning, 15000);
            QCOMPARE(supervisor.exitStatus(), QProcess::NormalExit);
        }
        QCOMPARE(runs(dir).size(), expectedRuns);
    }

    // Five restarts within two minutes are the limit: the sixth crash ends the restarts, the
    // support log says why, and staff get a window with the log's path.
    void keepsFailingGivesUp()
    {
        QTemporaryDir dir;
        QVERIFY(prepare(dir, QStringList(7, u"segv"_s)));
        QProcess supervisor;
        supervisor.start(dir.filePath(u"shopshell-supervisor"_s), QStringList());
        QVERIFY(supervisor.waitForStarted(10000));
        const QString logPath = dir.filePath(u"logs/shopshell.log"_s);
        QTRY_VERIFY_WITH_TIMEOUT(readAll(logPath).contains(u"no more restarts"_s), 30000);
        QCOMPARE(runs(dir).size(), 6);
        QCOMPARE(
            readAll(logPath).count(u"program ended by signal 11 (SIGSEGV); restarting in 2 s"_s),
            5);
        QString said;
        QTRY_VERIFY2_WITH_TIMEOUT(
            (said += QString::fromLocal8Bit(supervisor.readAllStandardError())).contains(logPath),
            qPrintable(said), 10000);
        // The window stays until staff close it (or the session ends).
        QCOMPARE(supervisor.state(), QProcess::Running);
        stop(supervisor);
        QCOMPARE(runs(dir).size(), 6);
    }

    // The real program under the supervisor, against the demo backend: killed with SIGSEGV
    // and then with SIGKILL, it comes back each time with its token; SIGTERM to the
    // supervisor ends both.
    void realProgramComesBack()
    {
        QProcess server;
        server.setProgram(u"python3"_s);
        server.setArguments(
            {shopshell::test::sourceDir() + u"/demo/server.py"_s, u"--stdin"_s, u"--verbose"_s});
        server.start();
        QVERIFY(server.waitForStarted(10000));
        QVERIFY(server.waitForReadyRead(10000));
        const QStringList ports = QString::fromUtf8(server.readLine()).trimmed().split(u' ');
        QString log;
        const auto indexLoads = [&] {
            log += QString::fromUtf8(server.readAllStandardError());
            return int(log.count(QRegularExpression(u"web1 \"GET /index.html\\?"_s)));
        };

        QTemporaryDir dir;
        QVERIFY(copyExecutable(supervisorBinary(), dir.filePath(u"shopshell-supervisor"_s)));
        QVERIFY(copyExecutable(shopshell::test::binaryDir() + u"/bin/shopshell"_s,
                               dir.filePath(u"shopshell"_s)));
        for (const QString& lib : {u"libmwic_32.so"_s, u"libmwrf32.so"_s})
            QVERIFY(
                QFile::copy(shopshell::test::binaryDir() + u"/bin/"_s + lib, dir.filePath(lib)));
        QFile ini(dir.filePath(u"set.ini"_s));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write((u"[HOSTS]\nWEB1=http://127.0.0.1:"_s + ports.value(1).section(u'=', 1) +
                   u"/\nWEB2=http://127.0.0.1:"_s + ports.value(2).section(u'=', 1) + u"/\n"_s)
                      .toUtf8());
        ini.close();

        QProcess supervisor;
        supervisor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        supervisor.start(dir.filePath(u"shopshell-supervisor"_s), {u"till-token"_s});
        QVERIFY(supervisor.waitForStarted(10000));
        QTRY_COMPARE_WITH_TIMEOUT(indexLoads(), 1, 60000);
        qint64 program = childOf(supervisor.processId());
        QVERIFY(program > 0);
        int loads = 1;
        for (const int sig : {SIGSEGV, SIGKILL}) {
            ::kill(pid_t(program), sig);
            ++loads;
            QTRY_COMPARE_WITH_TIMEOUT(indexLoads(), loads, 60000);
            const qint64 next = childOf(supervisor.processId());
            QVERIFY(next > 0 && next != program);
            program = next;
        }
        QVERIFY(readAll(dir.filePath(u"logs/shopshell.log"_s))
                    .contains(u"program ended by signal 9 (SIGKILL); restarting in 2 s"_s));
        ::kill(pid_t(supervisor.processId()), SIGTERM);
        QVERIFY(supervisor.waitForFinished(20000));
        QCOMPARE(supervisor.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(program), 0) != 0, 10000);
        server.closeWriteChannel();
        if (!server.waitForFinished(5000))
            server.kill();
    }
};

QTEST_MAIN(SupervisorTest)
#include "tst_supervisor.moc"
