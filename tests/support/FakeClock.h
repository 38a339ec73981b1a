#pragma once

#include "common/Clock.h"

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace shopshell::test {

// A clock that moves only when the test says so. Timers made by it fire from advance(), in
// the order of their deadlines (timers due at the same moment in the order they were
// started), with now() and tickMs() showing the deadline while each callback runs. A
// callback may start, stop or delete any timer, its own included.
class FakeClock final : public IClock
{
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2024, 3, 15), QTime(9, 30, 0)));
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    QDateTime now() const override { return m_now; }
    qint64 tickMs() const override { return m_tick; }
    std::unique_ptr<ITimer> createTimer(std::function<void()> onTimeout) override;

    // Sets the wall clock (like a user changing the computer's time); the tick count stays.
    void setNow(const QDateTime& now) { m_now = now; }
    // Moves both clocks on by `ms`, firing every timer that falls due on the way.
    void advance(std::chrono::milliseconds ms);
    void advance(qint64 ms) { advance(std::chrono::milliseconds(ms)); }
    // Number of timers currently running.
    int activeTimers() const;

private:
    class Timer;

    void moveTo(qint64 tick);

    QDateTime m_now;
    qint64 m_tick = 0;
    quint64 m_nextSequence = 0;
    std::vector<Timer*> m_timers;
};

} // namespace shopshell::test
