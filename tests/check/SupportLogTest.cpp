// The support log: rotation, addresses cut before their query, and a session with known
// secrets after which none of them is in the log.
#include "common/SupportLog.h"
#include "SecretSession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

QString allLogText(const QString& dataFolder)
{
    QString text;
    for (const QString& path : supportlog::files(dataFolder)) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(f.readAll());
    }
    return text;
}

} // namespace

TEST(SupportLog, CutsAddressesBeforeTheirQuery)
{
    const struct
    {
        QString in;
        QString out;
    } cases[] = {
        {u"HTTP request to http://h:8080/bg/api/x?token=abc failed"_s,
         u"HTTP request to http://h:8080/bg/api/x failed"_s},
        {u"GET https://user:pw@host/p#frag and https://a/b?c=d&e"_s,
         u"GET https://host/p and https://a/b"_s},
        {u"no address here"_s, u"no address here"_s},
        {u"file:///home/u/x.html?q=1"_s, u"file:///home/u/x.html"_s},
        {u"HTTP status 404 for http://[::1]:81/a?t=1"_s,
         u"HTTP status 404 for http://[::1]:81/a"_s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(supportlog::cutAddresses(c.in), c.out) << c.in.toStdString();
}

#ifndef _WIN32
// A link (also a dangling one) or a FIFO in the place of the log's folder: the program runs
// without a log, and nothing is written, made or changed through the link.
TEST(SupportLog, NothingIsWrittenThroughALinkOrFifoInTheFoldersPlace)
{
    for (const char* kind : {"link", "dangling", "fifo"}) {
        SCOPED_TRACE(kind);
        QTemporaryDir dir;
        QTemporaryDir elsewhere;
        ASSERT_EQ(::chmod(QFile::encodeName(elsewhere.path()).constData(), 0755), 0);
        const QString logs = supportlog::folder(dir.path());
        const QString missing = elsewhere.filePath(u"missing"_s);
        if (kind == std::string("link"))
            ASSERT_TRUE(QFile::link(elsewhere.path(), logs));
        else if (kind == std::string("dangling"))
            ASSERT_TRUE(QFile::link(missing, logs));
        else
            ASSERT_EQ(::mkfifo(QFile::encodeName(logs).constData(), 0600), 0);
        EXPECT_FALSE(supportlog::problem(dir.path()).isEmpty());
        EXPECT_FALSE(supportlog::open(dir.path(), {}));
        supportlog::write(u"page"_s, u"GetVer 1 ms text"_s);
        supportlog::close();
        EXPECT_TRUE(
            QDir(elsewhere.path())
                .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden));
        struct stat st
        {
        };
        ASSERT_EQ(::stat(QFile::encodeName(elsewhere.path()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    // Its own folder is used, and narrowed to 0700.
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(u"logs"_s));
    ASSERT_EQ(::chmod(QFile::encodeName(supportlog::folder(dir.path())).constData(), 0755), 0);
    EXPECT_TRUE(supportlog::problem(dir.path()).isEmpty());
    ASSERT_TRUE(supportlog::open(dir.path(), {}));
    supportlog::close();
    struct stat st
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(supportlog::folder(dir.path())).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(supportlog::files(dir.path()).size(), 1);
}
#endif

TEST(SupportLog, RotatesThroughFiveFilesOfOneMegabyte)
{
    QTemporaryDir dir;
    ASSERT_TRUE(supportlog::open(dir.path(), {}));
    const QString filler(1000, u'x');
    for (int i = 0; i < 6500; ++i)
        supportlog::write(u"test"_s, u"entry %1 "_s.arg(i) + filler);
    supportlog::write(u"test"_s, u"the last entry"_s);
    supportlog::close();
    const QStringList files = supportlog::files(dir.path());
    ASSERT_EQ(files.size(), supportlog::kFiles);
    EXPECT_TRUE(files[0].endsWith(u"logs/shopshell.log"_s));
    for (const QString& f : files)
        EXPECT_LE(QFileInfo(f).size(), supportlog::kFileBytes) << f.toStdString();
    QFile newest(files[0]);
    ASSERT_TRUE(newest.open(QIODevice::ReadOnly));
    EXPECT_TRUE(newest.readAll().contains("the last entry"));
    EXPECT_EQ(QDir(supportlog::folder(dir.path())).entryList(QDir::Files).size(),
              supportlog::kFiles);
}

TEST(SupportLog, NothingIsWrittenWhileClosed)
{
    QTemporaryDir dir;
    supportlog::write(u"test"_s, u"nobody reads this"_s);
    EXPECT_TRUE(supportlog::files(dir.path()).isEmpty());
}

#ifndef _WIN32
// The log is written to a regular file only: a FIFO or a link in its place (a folder others
// may reach) leaves the program without a log at once, never waiting for a reader and never
// writing where the link points.
TEST(SupportLog, ALinkOrAFifoInTheFilesPlaceIsRefusedAtOnce)
{
    const auto fifo = [](const QString& path) {
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    };
    const auto link = [](const QString& path) {
        return QFile::link(QFileInfo(path).absolutePath() + u"/elsewhere.txt"_s, path);
    };
    for (const auto& plant :
         {std::function<bool(const QString&)>(fifo), std::function<bool(const QString&)>(link)}) {
        QTemporaryDir dir;
        ASSERT_TRUE(QDir().mkpath(supportlog::folder(dir.path())));
        const QString path = supportlog::folder(dir.path()) + u"/shopshell.log"_s;
        ASSERT_TRUE(plant(path));
        EXPECT_FALSE(supportlog::open(dir.path(), {}));
        EXPECT_FALSE(supportlog::isOpen());
        supportlog::write(u"test"_s, u"goes nowhere"_s);
        EXPECT_FALSE(QFile::exists(supportlog::folder(dir.path()) + u"/elsewhere.txt"_s));
        supportlog::close();
    }
}
#endif

TEST(SupportLog, ASessionLeavesNoSecretInTheLog)
{
    QTemporaryDir dir;
    test::SecretSession session;
    QString error;
    ASSERT_TRUE(session.run(dir.path(), &error)) << error.toStdString();
    const QString log = allLogText(dir.path());
    ASSERT_FALSE(log.isEmpty());
    for (const QString& secret : session.secrets())
        EXPECT_FALSE(log.contains(secret)) << "found " << secret.toStdString() << " in\n"
                                           << log.toStdString();
    // What IT needs is there: start and end, page functions with their kind of result,
    // requests with role, method, path and status, card results, messages, errors, warnings.
    for (const QString& expected :
         {u" start ShopShell"_s, u" end ShopShell"_s, u"page VFinger"_s, u"page LoadIC"_s,
          u"ms text"_s, u"page QPrint"_s, u"ms undefined"_s, u"http API GET"_s,
          u"/echo status 200"_s, u"http API POST"_s, u"/status/404 status 404"_s,
          u"http other GET 127.0.0.1:1 /bg/api/x status 0"_s, u"device card write, type 0"_s,
          u"device card read, type 1"_s, u"message info [卡号] (card number not logged)"_s,
          u"(card number) 写卡完成"_s, u"Couldn't connect to server"_s,
          u"warning Fingerprint scan failed: device busy"_s})
        EXPECT_TRUE(log.contains(expected)) << "missing " << expected.toStdString() << " in\n"
                                            << log.toStdString();
}

// However many card numbers and templates a long day hands over, the settings' secrets and
// the session's token stay blanked; of the others the most recent are kept.
TEST(SupportLog, LongSessionsKeepTheSettingsSecretsAndTheToken)
{
    QTemporaryDir dir;
    const QString settings = dir.filePath(u"set.ini"_s);
    {
        QFile f(settings);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[SYSTEM]\nSSK=aaaa-shop-key\n");
    }
    ASSERT_TRUE(supportlog::open(dir.path(), settings));
    supportlog::addSecret(u"token-of-the-day"_s, supportlog::SecretLife::Session);
    for (int i = 0; i < 1000; ++i)
        supportlog::addSecret(u"card%1"_s.arg(i, 6, 10, QChar(u'0')));
    const QString cleaned =
        supportlog::clean(u"aaaa-shop-key token-of-the-day card000000 card000999 card000744"_s);
    supportlog::close();
    EXPECT_EQ(cleaned, u"*** *** card000000 *** ***"_s);
}
