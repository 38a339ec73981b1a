#include "attendance/PunchStore.h"
#include "common/Profile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

kq::Punch numberPunch(const QString& number)
{
    return kq::Punch{.token = u"secret-token"_s,
                     .shiftId = u"11"_s,
                     .time = u"2024-03-15 09:00:00"_s,
                     .step = u"1"_s,
                     .employeeId = {},
                     .number = number,
                     .id = {}};
}

QStringList numbers(const QList<kq::KeptPunch>& punches)
{
    QStringList out;
    for (const kq::KeptPunch& p : punches)
        out.append(p.punch.number);
    return out;
}

} // namespace

// Punches come back in the order kept, with their ids and states, never with a token; a
// rejected one moves to its list with the message; what a kill can leave behind (a
// temporary file, a punch in both places) is read as the last whole state.
TEST(PunchStore, KeepsInOrderRejectsAndSurvivesLeftovers)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    kq::PunchStore store(dir.filePath(u"punches"_s));
    EXPECT_EQ(store.pendingCount(), 0);
    const kq::KeptPunch a = store.keep(numberPunch(u"1"_s), kq::KeptPunch::State::Unsent);
    const kq::KeptPunch b = store.keep(numberPunch(u"2"_s), kq::KeptPunch::State::Unconfirmed);
    kq::Punch withId = numberPunch(u"3"_s);
    withId.id = u"given-id"_s;
    const kq::KeptPunch c = store.keep(withId, kq::KeptPunch::State::Unsent);
    EXPECT_EQ(numbers(store.pending()), QStringList({u"1"_s, u"2"_s, u"3"_s}));
    EXPECT_EQ(c.punch.id, u"given-id"_s);
    EXPECT_NE(a.punch.id, b.punch.id);
    EXPECT_EQ(store.pending()[0].punch.id, a.punch.id);
    EXPECT_EQ(store.pending()[0].state, kq::KeptPunch::State::Unsent);
    EXPECT_EQ(store.pending()[1].state, kq::KeptPunch::State::Unconfirmed);
    for (const QString& name : QDir(store.folder()).entryList(QDir::Files)) {
        QFile f(store.folder() + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(f.readAll().contains("secret-token")) << name.toStdString();
    }

    store.setState(a, kq::KeptPunch::State::Unconfirmed);
    EXPECT_EQ(store.pending()[0].state, kq::KeptPunch::State::Unconfirmed);
    store.reject(b, u"重复打卡"_s);
    store.remove(a);
    EXPECT_EQ(numbers(store.pending()), QStringList{u"3"_s});
    ASSERT_EQ(store.rejectedCount(), 1);
    EXPECT_EQ(store.rejected()[0].msg, u"重复打卡"_s);
    EXPECT_EQ(store.rejected()[0].punch.id, b.punch.id);

    // A later punch goes after everything kept so far, rejected ones included.
    const kq::KeptPunch d = store.keep(numberPunch(u"4"_s), kq::KeptPunch::State::Unsent);
    EXPECT_GT(d.name, c.name);
    EXPECT_GT(d.name, b.name);

    // Leftovers of a kill: a half-written temporary file, and a rejected punch still in the
    // pending folder (killed between its two steps).
    {
        QFile half(store.folder() + u"/9999999999999999-x.json.tmp"_s);
        ASSERT_TRUE(half.open(QIODevice::WriteOnly));
        half.write("{\"i_id\":");
    }
    QFile::copy(store.folder() + u"/rejected/"_s + b.name, store.folder() + u'/' + b.name);
    EXPECT_EQ(numbers(store.pending()), QStringList({u"3"_s, u"4"_s}));
    EXPECT_EQ(store.rejectedCount(), 1);
}

// A store whose folder cannot be made refuses to keep (it never pretends to have kept).
TEST(PunchStore, RefusedWriteThrows)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        QFile blocker(dir.filePath(u"blocker"_s));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    kq::PunchStore store(dir.filePath(u"blocker/punches"_s));
    EXPECT_THROW(store.keep(numberPunch(u"1"_s), kq::KeptPunch::State::Unsent), ProfileError);
    EXPECT_EQ(store.pendingCount(), 0);
}

#ifndef _WIN32
// Only regular files are read or written as punches: a FIFO or a link among them (in a
// folder others may reach) is passed over at once, never waited on or followed, and a FIFO
// where the next punch's temporary file goes makes keep() refuse at once.
TEST(PunchStore, OnlyRegularFilesAreReadOrWritten)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    kq::PunchStore store(dir.filePath(u"punches"_s));
    store.keep(numberPunch(u"1"_s), kq::KeptPunch::State::Unsent);
    kq::PunchStore elsewhere(dir.filePath(u"elsewhere"_s));
    const kq::KeptPunch foreign = elsewhere.keep(numberPunch(u"9"_s), kq::KeptPunch::State::Unsent);
    ASSERT_TRUE(QFile::link(elsewhere.folder() + u'/' + foreign.name,
                            store.folder() + u"/0000000000000005-link.json"_s));
    ASSERT_EQ(
        ::mkfifo(QFile::encodeName(store.folder() + u"/0000000000000006-fifo.json"_s).constData(),
                 0600),
        0);
    EXPECT_EQ(numbers(store.pending()), QStringList{u"1"_s});

    // The next punch is number 7; its temporary file's place holds a FIFO.
    ASSERT_EQ(
        ::mkfifo(
            QFile::encodeName(store.folder() + u"/0000000000000007-next.json.tmp"_s).constData(),
            0600),
        0);
    kq::Punch next = numberPunch(u"2"_s);
    next.id = u"next"_s;
    EXPECT_THROW(store.keep(next, kq::KeptPunch::State::Unsent), ProfileError);
    EXPECT_EQ(numbers(store.pending()), QStringList{u"1"_s});
    EXPECT_EQ(numbers(elsewhere.pending()), QStringList{u"9"_s});
}
#endif
