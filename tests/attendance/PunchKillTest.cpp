// A kill at any moment loses no kept punch and never sends one under a second id: a child
// process keeps and sends punches and is killed with SIGKILL at random points; a last one
// sends what is left.
#include "AttendanceServer.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using shopshell::test::AttendanceServer;

namespace {

constexpr int kRounds = 15;

class PunchKillTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "test_punch_kill";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }
};

} // namespace

TEST_F(PunchKillTest, KilledAtRandomNoneLostNoneUnderASecondId)
{
    AttendanceServer server(shopshell::test::sourceDir() +
                            u"/tests/attendance/attendance_server.py"_s);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(u"punches"_s);
    QMap<QString, QString> keptIds; // number -> the id printed once it was kept
    QRandomGenerator random(20240315);

    for (int round = 0; round < kRounds; ++round) {
        QProcess child;
        child.start(QStringLiteral(SHOPSHELL_PUNCH_KILL_CHILD),
                    {folder, server.http(), QString::number(round * 10000 + 1)});
        ASSERT_TRUE(child.waitForStarted(10000));
        // Some punches kept first, then a kill at a random moment after that.
        const int wanted = 1 + int(random.bounded(30));
        int seen = 0;
        QByteArray pending;
        while (seen < wanted && child.state() == QProcess::Running) {
            child.waitForReadyRead(100);
            pending += child.readAllStandardOutput();
            seen = int(pending.count('\n'));
        }
        child.waitForReadyRead(int(random.bounded(40)));
        child.kill(); // SIGKILL
        ASSERT_TRUE(child.waitForFinished(10000));
        pending += child.readAllStandardOutput();
        for (const QByteArray& line : pending.split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 3 && parts[0] == "KEPT")
                keptIds.insert(QString::fromUtf8(parts[1]), QString::fromUtf8(parts[2]));
        }
    }
    ASSERT_FALSE(keptIds.isEmpty());

    // What is left goes out.
    QProcess drain;
    drain.start(QStringLiteral(SHOPSHELL_PUNCH_KILL_CHILD), {folder, server.http(), u"drain"_s});
    ASSERT_TRUE(drain.waitForFinished(120000));
    EXPECT_EQ(drain.exitCode(), 0);
    EXPECT_TRUE(QDir(folder).entryList({u"*.json"_s}, QDir::Files).isEmpty());

    // Every kept punch arrived, each number always under one id, the one it was kept with.
    QMap<QString, QSet<QString>> idsOf;
    for (const auto& request : server.requests(u"/bg/api/attendance/clockin"_s)) {
        const QJsonObject body =
            QJsonDocument::fromJson(request.toObject().value(u"body"_s).toString().toUtf8())
                .object();
        idsOf[body.value(u"v_kqno"_s).toString()].insert(body.value(u"i_id"_s).toString());
        EXPECT_EQ(body.value(u"token"_s).toString(), u"kill"_s);
    }
    for (auto it = keptIds.cbegin(); it != keptIds.cend(); ++it) {
        ASSERT_TRUE(idsOf.contains(it.key())) << "lost: " << it.key().toStdString();
        EXPECT_EQ(idsOf[it.key()], QSet<QString>{it.value()}) << it.key().toStdString();
    }
    for (auto it = idsOf.cbegin(); it != idsOf.cend(); ++it)
        EXPECT_EQ(it.value().size(), 1) << "two ids for " << it.key().toStdString();
}
