#pragma once

#include "common/Clock.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace shopshell::test {

// A clock whose time moves only when the test says so; its timers fire in time order
// while advance() moves through the interval.
class FingerFakeClock final : public IClock
{
public:
    class Timer final : public ITimer
    {
    public:
        Timer(FingerFakeClock& clock, std::function<void()> onTimeout)
            : m_clock(clock), m_onTimeout(std::move(onTimeout))
        {
            m_clock.m_timers.push_back(this);
        }
        ~Timer() override { std::erase(m_clock.m_timers, this); }
        void start(std::chrono::milliseconds interval, bool singleShot) override
        {
            m_interval = std::max<qint64>(1, interval.count());
            m_singleShot = singleShot;
            m_due = m_clock.m_now + m_interval;
            m_active = true;
        }
        void stop() override { m_active = false; }
        bool isActive() const override { return m_active; }

    private:
        friend class FingerFakeClock;
        FingerFakeClock& m_clock;
        std::function<void()> m_onTimeout;
        qint64 m_interval = 0;
        qint64 m_due = 0;
        bool m_singleShot = false;
        bool m_active = false;
    };

    QDateTime now() const override { return m_base.addMSecs(m_now); }
    qint64 tickMs() const override { return m_now; }
    std::unique_ptr<ITimer> createTimer(std::function<void()> onTimeout) override
    {
        return std::make_unique<Timer>(*this, std::move(onTimeout));
    }

    // Moves time on by `ms`, firing every timer that falls due on the way.
    void advance(qint64 ms)
    {
        const qint64 target = m_now + ms;
        for (;;) {
            Timer* next = nullptr;
            for (Timer* t : m_timers) {
                if (t->m_active && t->m_due <= target && (!next || t->m_due < next->m_due))
                    next = t;
            }
            if (!next)
                break;
            m_now = next->m_due;
            if (next->m_singleShot)
                next->m_active = false;
            else
                next->m_due += next->m_interval;
            auto callback = next->m_onTimeout; // the timer may go away while it runs
            callback();
        }
        m_now = target;
    }

private:
    qint64 m_now = 0;
    QDateTime m_base = QDateTime(QDate(2026, 12, 12), QTime(9, 0));
    std::vector<Timer*> m_timers;
};

} // namespace shopshell::test
