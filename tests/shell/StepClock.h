/*
 * A clock for tests whose time and tick count stay where the test sets them and whose timers fire
 * only on request. createTimer hands out Timer objects that add themselves to the clock's list
 * when built and remove themselves when destroyed, so timers() lists only live timers. A test
 * finds a timer there and calls fire(); start only records the interval and mode, and nothing ever
 * elapses by itself.
 */
#pragma once

#include "common/Clock.h"

#include <QList>

namespace shopshell::shelltest {

// A clock whose time stands still and whose timers fire only when the test says so.
class StepClock final : public IClock
{
public:
    class Timer final : public ITimer
    {
    public:
        Timer(StepClock& clock, std::function<void()> onTimeout)
            : m_clock(clock), m_onTimeout(std::move(onTimeout))
        {
            // Registration in the constructor and removal in the destructor keep the clock's list
            // free of dangling pointers. The clock must therefore outlive every timer it creates.
            m_clock.m_timers.append(this);
        }
        ~Timer() override { m_clock.m_timers.removeAll(this); }
        void start(std::chrono::milliseconds interval, bool singleShot) override
        {
            m_interval = interval;
            m_singleShot = singleShot;
            m_active = true;
        }
        void stop() override { m_active = false; }
        bool isActive() const override { return m_active; }
        // Lets a test check which interval the code under test asked for, since the interval never
        // triggers anything here.
        std::chrono::milliseconds interval() const { return m_interval; }

        // Fires once, as the real timer would after its interval.
        void fire()
        {
            if (!m_active)
                return;
            // A single-shot timer is made inactive before the callback runs. The callback can then
            // start it again and stay active.
            if (m_singleShot)
                m_active = false;
            m_onTimeout();
        }

    private:
        StepClock& m_clock;
        std::function<void()> m_onTimeout;
        std::chrono::milliseconds m_interval{0};
        bool m_singleShot = false;
        bool m_active = false;
    };

    QDateTime time = QDateTime(QDate(2024, 3, 5), QTime(9, 7, 3, 45));
    qint64 ticks = 0;

    QDateTime now() const override { return time; }
    qint64 tickMs() const override { return ticks; }
    std::unique_ptr<ITimer> createTimer(std::function<void()> onTimeout) override
    {
        return std::make_unique<Timer>(*this, std::move(onTimeout));
    }

    QList<Timer*> timers() const { return m_timers; }

private:
    QList<Timer*> m_timers;
};

} // namespace shopshell::shelltest
