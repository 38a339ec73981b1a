/*
 * Checks a test clock whose time moves only when advanced by hand: now() gives the wall time and
 * tickMs() the total milliseconds advanced. Timers fire inside advance in deadline order, with the
 * clock set to each deadline, and callbacks may restart, stop or delete timers.
 */
#include "FakeClock.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace shopshell;
using shopshell::test::FakeClock;
using namespace std::chrono_literals;

namespace {

TEST(FakeClock, TimeMovesOnlyByHand)
{
    // Starts half a second before the year ends: 23:59:59.500 plus 700 ms is 00:00:00.200 of the
    // next date.
    const QDateTime start(QDate(2024, 12, 31), QTime(23, 59, 59, 500));
    FakeClock clock(start);
    EXPECT_EQ(clock.now(), start);
    EXPECT_EQ(clock.tickMs(), 0);
    clock.advance(700ms);
    EXPECT_EQ(clock.now(), QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0, 200)));
    EXPECT_EQ(clock.tickMs(), 700);
    // setNow changes only the wall time; tickMs keeps the 700 ms already advanced.
    clock.setNow(start);
    EXPECT_EQ(clock.now(), start);
    EXPECT_EQ(clock.tickMs(), 700);
}

TEST(FakeClock, TimersFireInDeadlineOrderWithTheClockAtTheirDeadline)
{
    FakeClock clock;
    QStringList fired;
    const auto record = [&](const char* name) {
        return [&, name] {
            fired.append(QString::fromLatin1(name) + u'@' + QString::number(clock.tickMs()));
        };
    };
    auto slow = clock.createTimer(record("slow"));
    auto fast = clock.createTimer(record("fast"));
    auto repeat = clock.createTimer(record("repeat"));
    auto sameAsSlow = clock.createTimer(record("same"));
    slow->start(1000ms, true);
    fast->start(200ms, true);
    repeat->start(300ms, false);
    // Has the same deadline as slow but is started after it; at 1000 slow fires first, so equal
    // deadlines fire in start order.
    sameAsSlow->start(1000ms, true);

    clock.advance(999ms);
    EXPECT_EQ(fired, QStringList({QStringLiteral("fast@200"), QStringLiteral("repeat@300"),
                                  QStringLiteral("repeat@600"), QStringLiteral("repeat@900")}));
    EXPECT_EQ(clock.tickMs(), 999);
    fired.clear();
    clock.advance(1);
    EXPECT_EQ(fired, QStringList({QStringLiteral("slow@1000"), QStringLiteral("same@1000")}));
    EXPECT_FALSE(slow->isActive());
    EXPECT_TRUE(repeat->isActive());
    EXPECT_EQ(clock.activeTimers(), 1);
    repeat->stop();
    fired.clear();
    clock.advance(10s);
    EXPECT_TRUE(fired.isEmpty());
}

TEST(FakeClock, CallbacksMayRestartStopOrDeleteTimers)
{
    FakeClock clock;
    int ticks = 0;
    std::unique_ptr<ITimer> self;
    std::unique_ptr<ITimer> other;
    int otherFired = 0;
    other = clock.createTimer([&] { ++otherFired; });
    self = clock.createTimer([&] {
        ++ticks;
        if (ticks == 1)
            self->start(50ms, true); // re-arm from inside
        else if (ticks == 2)
            other->stop();
        else
            self.reset(); // delete itself while running
    });
    self->start(100ms, false);
    other->start(175ms, true);
    // At 100 self fires and re-arms as a 50 ms one-shot due at 150, where its second tick stops
    // other before other's 175 deadline.
    clock.advance(150ms);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(otherFired, 0);
    self->start(10ms, true);
    // The one-shot fires at 160, and its callback deletes the timer that is running it.
    clock.advance(20ms);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(self, nullptr);
    clock.advance(1s);
    EXPECT_EQ(otherFired, 0);
}

TEST(FakeClock, ZeroIntervalRepeatingTimerCannotHangAdvance)
{
    FakeClock clock;
    int count = 0;
    auto timer = clock.createTimer([&] { ++count; });
    // A zero interval still moves each repeat one millisecond on, so advance terminates.
    timer->start(0ms, false);
    clock.advance(10ms);
    EXPECT_EQ(count, 11); // at 0, 1, ..., 10
}

} // namespace
