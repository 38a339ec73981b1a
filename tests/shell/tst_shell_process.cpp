// The program itself, run as a process from a folder of its own against the demo
// backend: the start-up wiring, the engine folders beside the executable and the
// command-line token, seen from the web servers.
#include "TestPaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;

class ShellProcessTest : public QObject
{
    Q_OBJECT

private:
    QProcess m_server;
    QString m_log;
    QString m_ports[3];

    // Requests the server logged so far, as "web1 GET /path?query".
    QStringList requests()
    {
        m_log += QString::fromUtf8(m_server.readAllStandardError());
        QStringList out;
        static const QRegularExpression line(u"^(web1|web2|backend) \"(\\w+) (\\S+) HTTP"_s,
                                             QRegularExpression::MultilineOption);
        auto it = line.globalMatch(m_log);
        while (it.hasNext()) {
            const auto m = it.next();
            out.append(m.captured(1) + u' ' + m.captured(2) + u' ' + m.captured(3));
        }
        return out;
    }

    static QStringList paths(const QStringList& requests)
    {
        QStringList out;
        for (const QString& r : requests)
            out.append(r.section(u' ', 0, 0) + u' ' + r.section(u' ', 2).section(u'?', 0, 0));
        return out;
    }

    // A folder with the program and its set.ini.
    bool prepare(const QTemporaryDir& dir) { return prepare(dir.path()); }
    bool prepare(const QString& folder)
    {
        const QString program = shopshell::test::binaryDir() + u"/bin/shopshell"_s;
        const QString copy = folder + u"/shopshell"_s;
        // A copy, not a symbolic link: the program looks for set.ini beside itself.
        if (!QFile::copy(program, copy))
            return false;
        // The card readers' libraries (here the simulated ones) belong beside the program.
        for (const QString& lib : {u"libmwic_32.so"_s, u"libmwrf32.so"_s}) {
            if (!QFile::copy(shopshell::test::binaryDir() + u"/bin/"_s + lib, folder + u'/' + lib))
                return false;
        }
        QFile ini(folder + u"/set.ini"_s);
        if (!ini.open(QIODevice::WriteOnly))
            return false;
        ini.write((u"[HOSTS]\nWEB1=http://127.0.0.1:"_s + m_ports[0] +
                   u"/\nWEB2=http://127.0.0.1:"_s + m_ports[1] + u"/\n"_s)
                      .toUtf8());
        return true;
    }

    static void stop(QProcess& shell)
    {
        shell.terminate();
        if (!shell.waitForFinished(10000)) {
            shell.kill();
            shell.waitForFinished(5000);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server.setProgram(u"python3"_s);
        m_server.setArguments(
            {shopshell::test::sourceDir() + u"/demo/server.py"_s, u"--stdin"_s, u"--verbose"_s});
        m_server.start();
        QVERIFY(m_server.waitForStarted(10000));
        QVERIFY(m_server.waitForReadyRead(10000));
        const QStringList parts = QString::fromUtf8(m_server.readLine()).trimmed().split(u' ');
        QCOMPARE(parts.size(), 5); // PORTS web1 web2 backend backend_tls
        for (int i = 0; i < 3; ++i)
            m_ports[i] = parts[i + 1].section(u'=', 1);
    }

    void cleanupTestCase()
    {
        m_server.closeWriteChannel();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
    }

    void startWithTokenOpensIndexOnServer1()
    {
        QTemporaryDir dir;
        QVERIFY(prepare(dir));
        requests();
        m_log.clear();
        QProcess shell;
        shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        shell.start(dir.path() + u"/shopshell"_s, {u"token-from-the-till"_s});
        QVERIFY(shell.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(paths(requests()).contains(u"web1 /index.html"_s), 30000);
        const QStringList seen = paths(requests());
        QVERIFY(seen.indexOf(u"web1 /loading.html"_s) >= 0);
        QVERIFY(seen.indexOf(u"web1 /loading.html"_s) < seen.indexOf(u"web1 /index.html"_s));
        QVERIFY(!seen.contains(u"web1 /login.html"_s));
        // The page's picture (for the image context menu) comes from its server.
        QTRY_VERIFY_WITH_TIMEOUT(paths(requests()).contains(u"web1 /files/shop.png"_s), 30000);
        for (const QString& r : requests()) {
            if (r.contains(u"/index.html"_s))
                QVERIFY2(QRegularExpression(u"\\?v=1&t=\\d{14,17}$"_s).match(r).hasMatch(),
                         qPrintable(r));
        }
        // The engine keeps its folders beside the executable.
        QVERIFY(QDir(dir.path() + u"/UserData"_s).exists());
        QVERIFY(QDir(dir.path() + u"/cache"_s).exists());
        QCOMPARE(shell.state(), QProcess::Running);
        stop(shell);
    }

    void startWithoutTokenOpensTheLoginPage()
    {
        QTemporaryDir dir;
        QVERIFY(prepare(dir));
        requests();
        m_log.clear();
        QProcess shell;
        shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        shell.start(dir.path() + u"/shopshell"_s, {});
        QVERIFY(shell.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(paths(requests()).contains(u"web1 /login.html"_s), 30000);
        // The sentinel: a second start hands a token to the running window, whose pages then
        // come after anything the first page could have led to.
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(dir.path() + u"/shopshell"_s, {u"token-of-the-second"_s});
        QVERIFY(second.waitForStarted(10000));
        QVERIFY(second.waitForFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(paths(requests()).contains(u"web1 /index.html"_s), 30000);
        QStringList pages;
        for (const QString& seen : paths(requests())) {
            if (seen.endsWith(u".html"_s))
                pages.append(seen);
        }
        QCOMPARE(pages, (QStringList{u"web1 /login.html"_s, u"web1 /loading.html"_s,
                                     u"web1 /index.html"_s}));
        stop(shell);
    }

    // One shell per data folder. A second start without a token only brings the running
    // window to the front and ends; a second start with a token hands it over, and the running
    // window opens its server's loading.html and then the index with it, as at a start with
    // that token. The data folder (the program's, in this portable layout) lies in a home
    // folder whose path takes 200 bytes, a domain account's: its socket's path is longer
    // than a socket's address may be.
    void secondStartHandsItsTokenToTheRunningWindow()
    {
        QTemporaryDir base;
        QString home = base.path();
        for (qsizetype rest = 200 - QFile::encodeName(home).size(); rest > 0; rest -= 61)
            home += u'/' + QString(std::min<qsizetype>(60, rest - 1), u'h');
        QCOMPARE(QFile::encodeName(home).size(), 200);
        const QString dir = home + u"/.local/share/shopshell"_s;
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(prepare(dir));
        requests();
        m_log.clear();
        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(dir + u"/shopshell"_s, {});
        QVERIFY(first.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(paths(requests()).contains(u"web1 /login.html"_s), 30000);

        const auto startSecond = [&](const QStringList& args) {
            QProcess second;
            second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            second.start(dir + u"/shopshell"_s, args);
            QVERIFY(second.waitForStarted(10000));
            QVERIFY(second.waitForFinished(30000));
            QCOMPARE(second.exitStatus(), QProcess::NormalExit);
            QCOMPARE(second.exitCode(), 0);
        };
        // Without a token: nothing is loaded. The token start below is the sentinel: its pages
        // come after anything the first request could have caused.
        startSecond({});
        startSecond({u"token-of-the-second"_s});
        QTRY_VERIFY_WITH_TIMEOUT(paths(requests()).contains(u"web1 /index.html"_s), 30000);
        const QStringList seen = paths(requests());
        QCOMPARE(seen.count(u"web1 /login.html"_s), 1);
        QCOMPARE(seen.count(u"web1 /loading.html"_s), 1);
        QVERIFY(seen.indexOf(u"web1 /loading.html"_s) < seen.indexOf(u"web1 /index.html"_s));
        // (The index is opened only once a token has been stored for the page.)
        QCOMPARE(first.state(), QProcess::Running);
        stop(first);

        // Once the first has ended, the folder takes a shell again.
        QProcess third;
        third.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        third.start(dir + u"/shopshell"_s, {});
        QVERIFY(third.waitForStarted(10000));
        QTRY_COMPARE_WITH_TIMEOUT(paths(requests()).count(u"web1 /login.html"_s), 2, 30000);
        QCOMPARE(third.state(), QProcess::Running);
        stop(third);
    }

    // The token leaves the command line at once: the running program's /proc/<pid>/cmdline
    // (what ps shows every local account) holds the program's name only.
    void tokenIsNotOnTheCommandLine()
    {
        QTemporaryDir dir;
        QVERIFY(prepare(dir));
        requests();
        m_log.clear();
        const QString token = u"secret-token-of-the-till"_s;
        QProcess shell;
        shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        shell.start(dir.path() + u"/shopshell"_s, {token});
        QVERIFY(shell.waitForStarted(10000));
        // The first page loaded: the program is long past its first statement.
        QTRY_VERIFY_WITH_TIMEOUT(paths(requests()).contains(u"web1 /loading.html"_s), 30000);
        QFile cmdline(u"/proc/%1/cmdline"_s.arg(shell.processId()));
        QVERIFY(cmdline.open(QIODevice::ReadOnly));
        const QByteArray bytes = cmdline.readAll();
        QVERIFY2(!bytes.contains(token.toUtf8()), bytes.constData());
        QVERIFY(bytes.startsWith(QFile::encodeName(dir.path() + u"/shopshell"_s)));
        QProcess ps;
        ps.start(u"ps"_s, {u"-o"_s, u"args="_s, u"-p"_s, QString::number(shell.processId())});
        if (ps.waitForStarted(10000) && ps.waitForFinished(10000)) {
            const QByteArray shown = ps.readAllStandardOutput();
            QVERIFY2(!shown.contains(token.toUtf8()), shown.constData());
            QVERIFY(shown.contains("shopshell"));
        }
        // The token still reached the page.
        QTRY_VERIFY_WITH_TIMEOUT(paths(requests()).contains(u"web1 /index.html"_s), 30000);
        stop(shell);
    }

    // Two starts racing each other: exactly one stays.
    void racingStartsLeaveOneShell()
    {
        QTemporaryDir dir;
        QVERIFY(prepare(dir));
        requests();
        m_log.clear();
        QProcess a;
        QProcess b;
        for (QProcess* p : {&a, &b}) {
            p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            p->start(dir.path() + u"/shopshell"_s, {});
        }
        QVERIFY(a.waitForStarted(10000) && b.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(
            a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning, 30000);
        // The one that stays has its window and its first page: it is past every check that
        // could still end it.
        QTRY_VERIFY_WITH_TIMEOUT(paths(requests()).contains(u"web1 /login.html"_s), 30000);
        QCOMPARE(int(a.state() == QProcess::Running) + int(b.state() == QProcess::Running), 1);
        QProcess& ended = a.state() == QProcess::NotRunning ? a : b;
        QCOMPARE(ended.exitCode(), 0);
        stop(a);
        stop(b);
    }
};

QTEST_GUILESS_MAIN(ShellProcessTest)

#include "tst_shell_process.moc"
