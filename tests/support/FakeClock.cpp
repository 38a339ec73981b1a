/*
 * Timers are driven only by this clock. Each Timer adds itself to the clock's list when made and
 * removes itself when destroyed. start() records a deadline on the clock's tick count and a
 * sequence number. advance() repeatedly fires the earliest due timer until none is left before the
 * target. The clock's destructor unhooks timers that are still alive.
 */
#include "FakeClock.h"

#include <algorithm>

namespace shopshell::test {

class FakeClock::Timer final : public ITimer
{
public:
    Timer(FakeClock& clock, std::function<void()> onTimeout)
        : m_clock(&clock), m_onTimeout(std::move(onTimeout))
    {
        m_clock->m_timers.push_back(this);
    }
    ~Timer() override
    {
        // Null once the clock is destroyed, so there is no list left to leave.
        if (m_clock)
            std::erase(m_clock->m_timers, this);
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start(std::chrono::milliseconds interval, bool singleShot) override
    {
        // Negative intervals count as zero; the deadline counts from the current tick, so
        // start(100ms) at tick 50 falls due at 150.
        m_interval = std::max<qint64>(0, interval.count());
        m_singleShot = singleShot;
        m_active = true;
        m_deadline = (m_clock ? m_clock->m_tick : 0) + m_interval;
        // A restart takes a fresh sequence number, placing it behind timers started earlier with
        // the same deadline.
        m_sequence = m_clock ? m_clock->m_nextSequence++ : 0;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }

    FakeClock* m_clock;
    std::function<void()> m_onTimeout;
    qint64 m_interval = 0;
    qint64 m_deadline = 0;
    quint64 m_sequence = 0;
    bool m_singleShot = false;
    bool m_active = false;
};

FakeClock::FakeClock(QDateTime start) : m_now(std::move(start)) {}

FakeClock::~FakeClock()
{
    // Timers may outlive the clock; they then just stop firing.
    for (Timer* timer : m_timers)
        timer->m_clock = nullptr;
}

std::unique_ptr<ITimer> FakeClock::createTimer(std::function<void()> onTimeout)
{
    return std::make_unique<Timer>(*this, std::move(onTimeout));
}

void FakeClock::moveTo(qint64 tick)
{
    m_now = m_now.addMSecs(tick - m_tick);
    m_tick = tick;
}

void FakeClock::advance(std::chrono::milliseconds ms)
{
    // A negative step is treated as zero.
    const qint64 target = m_tick + std::max<qint64>(0, ms.count());
    for (;;) {
        Timer* next = nullptr;
        // Scanned afresh each round, because the previous callback may have added, stopped or
        // removed timers.
        for (Timer* timer : m_timers) {
            if (!timer->m_active || timer->m_deadline > target)
                continue;
            if (!next || timer->m_deadline < next->m_deadline ||
                (timer->m_deadline == next->m_deadline && timer->m_sequence < next->m_sequence))
                next = timer;
        }
        if (!next)
            break;
        // Never moves the tick backwards.
        moveTo(std::max(m_tick, next->m_deadline));
        if (next->m_singleShot) {
            next->m_active = false;
        } else {
            // A zero interval repeats once per millisecond here, so advance() always ends.
            next->m_deadline = m_tick + std::max<qint64>(1, next->m_interval);
            // A fresh sequence number puts the repeat behind other timers due at the same tick.
            next->m_sequence = m_nextSequence++;
        }
        // A copy: the callback may delete its own timer.
        const std::function<void()> onTimeout = next->m_onTimeout;
        if (onTimeout)
            onTimeout();
    }
    // Ends exactly on the target, whether or not a timer fell due there.
    moveTo(target);
}

int FakeClock::activeTimers() const
{
    return int(std::count_if(m_timers.begin(), m_timers.end(),
                             [](const Timer* timer) { return timer->m_active; }));
}

} // namespace shopshell::test
