// A kill at any moment leaves valid files: a child process is killed with SIGKILL at random
// points of a long fingerprint sync and of a burst of set.ini writes; both files must read
// back whole afterwards.
#include "FingerServer.h"
#include "TestPaths.h"

#include "common/Profile.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

constexpr int kRounds = 20;
constexpr int kTemplates = 2000; // 3 MB: the file is written out at 1 MB, 2 MB and the end
constexpr int kSize = 1500;

// The template finger_server.py generates for `user`: Base64 of a SHA-256 chain.
QString generatedTemplate(int user, int size)
{
    const QByteArray seed =
        QCryptographicHash::hash(QByteArray::number(user), QCryptographicHash::Sha256);
    QByteArray raw;
    for (quint32 block = 0; raw.size() * 4 / 3 < size; ++block) {
        const char counter[4] = {char(block >> 24), char(block >> 16), char(block >> 8),
                                 char(block)};
        raw += QCryptographicHash::hash(QByteArray(seed + QByteArray(counter, 4)),
                                        QCryptographicHash::Sha256);
    }
    return QString::fromLatin1(raw.toBase64().left(size));
}

QByteArray contents(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void seed(const QString& file, const QByteArray& bytes)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class KillTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "test_finger_kill";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    // Starts the child, waits for its "go", lets it work `ms` milliseconds and kills it.
    // True when it was killed while working (not finished before).
    static bool runAndKill(const QStringList& args, int ms)
    {
        QProcess child;
        child.setProgram(QString::fromUtf8(SHOPSHELL_CRASH_CHILD));
        child.setArguments(args);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start();
        if (!child.waitForStarted(10000))
            return false;
        while (!child.canReadLine()) {
            if (!child.waitForReadyRead(20000))
                return false;
        }
        if (ms > 0)
            child.waitForFinished(ms);
        const bool killed = child.state() == QProcess::Running;
        child.kill(); // SIGKILL
        child.waitForFinished(10000);
        return killed;
    }

    QTemporaryDir m_dir;
};

TEST_F(KillTest, LongFingerprintSyncKilledAnywhereLeavesAWholeLibrary)
{
    test::FingerServer server(test::sourceDir() + u"/tests/finger/finger_server.py"_s);
    server.generate(kTemplates, kSize);
    const QString file = m_dir.filePath(u"finger.fpl"_s);
    // Two members from before the sync, under keys the sync never touches.
    const QByteArray before = "[SYSTEM]\nVER=0\n[CONTENT1]\n-5=OLD5\n-6=OLD6\n";

    // How long an unkilled sync takes here: the kills fall anywhere within it.
    seed(file, before);
    QElapsedTimer whole;
    whole.start();
    runAndKill({u"sync"_s, file, server.base()}, 600000);
    const int span = std::max<int>(50, int(whole.elapsed()));
    ASSERT_EQ(profile::read(file, u"SYSTEM"_s, u"VER"_s, {}), QString::number(kTemplates));

    int killedInside = 0;
    for (int round = 0; round < kRounds; ++round) {
        seed(file, before);
        const int at = QRandomGenerator::global()->bounded(span);
        SCOPED_TRACE(at);
        killedInside += runAndKill({u"sync"_s, file, server.base()}, at) ? 1 : 0;

        const qint64 ver = profile::read(file, u"SYSTEM"_s, u"VER"_s, {}).toLongLong();
        const QStringList keys = profile::keys(file, u"CONTENT1"_s);
        ASSERT_GE(keys.size(), 2);
        ASSERT_EQ(keys[0], u"-5"_s);
        ASSERT_EQ(keys[1], u"-6"_s);
        std::vector<std::pair<QString, QString>> wanted;
        for (const QString& key : keys)
            wanted.emplace_back(key, QString());
        const QStringList values = profile::readMany(file, u"CONTENT1"_s, wanted);
        ASSERT_EQ(values[0], u"OLD5"_s);
        ASSERT_EQ(values[1], u"OLD6"_s);
        // The new users in order 1..n, each template whole; VER never ahead of them.
        const qsizetype added = keys.size() - 2;
        for (qsizetype i = 0; i < added; ++i) {
            ASSERT_EQ(keys[i + 2], QString::number(i + 1));
            ASSERT_EQ(values[i + 2], generatedTemplate(int(i + 1), kSize)) << "user " << i + 1;
        }
        ASSERT_LE(ver, added);
        ASSERT_GE(ver, 0);
        // Beside the library at most the new file of the interrupted rewrite (never read);
        // the batch's templates waited in files without a name, gone with the process.
        for (const QString& name : QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden))
            ASSERT_TRUE(name == u"finger.fpl"_s || name == u"finger.fpl.lock"_s ||
                        name.startsWith(u".finger.fpl.tmp-"_s))
                << qPrintable(name);
    }
    // Most kills must have hit a sync at work, or the test proved nothing.
    EXPECT_GE(killedInside, kRounds / 2);
}

TEST_F(KillTest, BurstOfSettingsWritesKilledAnywhereLeavesAWholeFile)
{
    const QString file = m_dir.filePath(u"set.ini"_s);
    const QByteArray before = "; written by the installer\r\n[SYSTEM]\r\nSCK=1\r\nK1=old\r\n"
                              "K2=old\r\nK3=old\r\nK4=old\r\nK5=old\r\n[HOSTS]\r\n"
                              "API=http://127.0.0.1:8080\r\n[ICSET]\r\nIC_COM=USB\r\n"
                              "[PRINT]\r\nSERVER=打印服务器\r\n";
    for (int round = 0; round < kRounds; ++round) {
        seed(file, before);
        const int at = 5 + QRandomGenerator::global()->bounded(300);
        SCOPED_TRACE(at);
        ASSERT_TRUE(runAndKill({u"ini"_s, file}, at));

        // Every key old or new; the five keys of one access all of the same round; the
        // lines nobody wrote as they were.
        const QStringList k = profile::readMany(
            file, u"SYSTEM"_s,
            {{u"K1"_s, {}}, {u"K2"_s, {}}, {u"K3"_s, {}}, {u"K4"_s, {}}, {u"K5"_s, {}}});
        for (const QString& value : k) {
            ASSERT_EQ(value, k[0]);
        }
        ASSERT_TRUE(k[0] == u"old"_s || k[0].startsWith(u'r')) << qPrintable(k[0]);
        const QString com = profile::read(file, u"ICSET"_s, u"IC_COM"_s, {});
        ASSERT_TRUE(com == u"USB"_s || com.startsWith(u'r')) << qPrintable(com);
        // The single key is written after the five of its round.
        if (com.startsWith(u'r')) {
            ASSERT_GE(k[0].mid(1).toInt(), com.mid(1).toInt());
        }
        ASSERT_EQ(profile::read(file, u"SYSTEM"_s, u"SCK"_s, {}), u"1"_s);
        ASSERT_EQ(profile::read(file, u"HOSTS"_s, u"API"_s, {}), u"http://127.0.0.1:8080"_s);
        ASSERT_EQ(profile::read(file, u"PRINT"_s, u"SERVER"_s, {}), u"打印服务器"_s);
        ASSERT_TRUE(contents(file).startsWith("; written by the installer\r\n"));
    }
}

} // namespace
