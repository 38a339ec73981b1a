#include "attendance/KeptAnswers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace shopshell;

// The ways and the shifts are kept apart and come back as kept; a newer answer replaces the
// older; nothing kept, or a link or FIFO in the place of a kept answer, reads as nothing.
TEST(KeptAnswers, KeepsEachAnswerAndReadsNoLink)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const kq::KeptAnswers kept(dir.path());
    EXPECT_TRUE(kept.ways().isEmpty());
    EXPECT_TRUE(kept.shifts().isEmpty());

    kept.keepWays(R"({"code":"1","data":{"kno":"1"}})");
    kept.keepShifts(R"({"code":"1","data":{"attendances":[]}})");
    EXPECT_EQ(kept.ways(), R"({"code":"1","data":{"kno":"1"}})");
    EXPECT_EQ(kept.shifts(), R"({"code":"1","data":{"attendances":[]}})");
    EXPECT_TRUE(QFile::exists(dir.filePath(u"kq-ways.json"_s)));
    EXPECT_TRUE(QFile::exists(dir.filePath(u"kq-shifts.json"_s)));

    kept.keepWays("{}");
    EXPECT_EQ(kept.ways(), "{}");

    // Another file put in its place as a link is not read through.
    QFile other(dir.filePath(u"other.json"_s));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("not a kept answer");
    other.close();
    ASSERT_TRUE(QFile::remove(dir.filePath(u"kq-shifts.json"_s)));
    ASSERT_TRUE(QFile::link(other.fileName(), dir.filePath(u"kq-shifts.json"_s)));
    EXPECT_TRUE(kept.shifts().isEmpty());

    // Nor is a FIFO waited on (this read would never end).
    ASSERT_TRUE(QFile::remove(dir.filePath(u"kq-ways.json"_s)));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(u"kq-ways.json"_s)).constData(), 0600), 0);
    EXPECT_TRUE(kept.ways().isEmpty());
}

// A folder that cannot be made (a file stands where it would be) keeps nothing, and says
// nothing: the opening goes on.
TEST(KeptAnswers, AFailedKeepIsNoFailureOfTheOpening)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile blocker(dir.filePath(u"data"_s));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const kq::KeptAnswers kept(blocker.fileName());
    EXPECT_NO_THROW(kept.keepWays(R"({"code":"1"})"));
    EXPECT_TRUE(kept.ways().isEmpty());
}
