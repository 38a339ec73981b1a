#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace shopshell {

// How many template requests a sync keeps in flight, found by trying, between 1 and `max`.
//
// More requests in flight only help while the answers wait on the way (a round trip over the
// shop's link): there, one request at a time is several times slower. A server close by that
// answers one request at a time (loopback, a backend on the shop's own network) answers no
// faster for more of them, and sharing its time among connections makes it slower at every
// number above one. So the sync measures the answers per second at `max`, then at one, and
// stays at one when that keeps at least 95% of the rate. Otherwise it halves from `max`
// while the rate keeps 95%. Every 64 measures at a limit below `max` it tries twice as many
// once more and keeps them when they bring at least a tenth more, so a limit that settled
// low on a slow moment comes back.
//
// A measure covers at least 16 answers, 4 per request in flight and 50 ms; the answers of
// the requests still in flight from the limit before do not count. A measure during which
// the sync lacked work (the change list not yet in, the reorder window full) says nothing
// about the limit and is dropped: the sync calls lackedWork() then.
class InFlightLimit
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `now`: the monotonic clock of the measures (empty: the system's).
    explicit InFlightLimit(int max, Now now = {})
        : m_max(std::max(1, max)), m_limit(m_max), m_now(now ? std::move(now) : Now(&Clock::now))
    {
        restart(0);
    }

    int limit() const { return m_limit; }

    // Fewer requests than the limit were in flight for want of work.
    void lackedWork() { m_complete = false; }

    // An answer came in.
    void answered()
    {
        if (m_max == 1)
            return;
        if (m_skip > 0) {
            if (--m_skip == 0)
                restart(0);
            return;
        }
        ++m_count;
        const double seconds = std::chrono::duration<double>(m_now() - m_start).count();
        if (m_count < std::max(kMinAnswers, 4 * m_limit) || seconds < kMinSeconds)
            return;
        if (!m_complete) {
            restart(0);
            return;
        }
        judge(double(m_count) / seconds);
    }

private:
    static constexpr int kMinAnswers = 16;
    static constexpr double kMinSeconds = 0.05;
    static constexpr double kKeepLower = 0.95; // a lower limit that keeps this share stays
    static constexpr double kTakeHigher = 1.1; // a higher limit must bring this much more
    static constexpr int kRetryAfter = 64;

    enum class Trial
    {
        None,  // measuring the settled limit
        One,   // trying one request at a time
        Lower, // trying half the settled limit
        Higher // trying twice the settled limit
    };

    void judge(double rate)
    {
        const int previous = m_limit;
        switch (m_trial) {
        case Trial::None:
            m_rate = rate;
            if (m_first) {
                // One at a time first: a server that answers one request at a time is
                // slower at every number above one, not only at the highest.
                m_first = false;
                m_trial = Trial::One;
                m_limit = 1;
            } else if (++m_settledMeasures >= kRetryAfter && m_limit < m_max) {
                m_trial = Trial::Higher;
                m_limit = std::min(m_max, 2 * m_limit);
            }
            break;
        case Trial::One:
            if (rate >= kKeepLower * m_rate) {
                m_rate = rate;
                m_trial = Trial::None;
            } else if (m_max / 2 > 1) {
                m_trial = Trial::Lower;
                m_limit = m_max / 2;
            } else {
                m_trial = Trial::None;
                m_limit = m_max;
            }
            break;
        case Trial::Lower:
            if (rate >= kKeepLower * m_rate) {
                m_rate = rate; // keep it, and try half of it next (one was tried)
                if (m_limit / 2 > 1)
                    m_limit = m_limit / 2;
                else
                    m_trial = Trial::None;
            } else {
                m_trial = Trial::None;
                m_limit = std::min(m_max, 2 * m_limit);
            }
            break;
        case Trial::Higher:
            if (rate >= kTakeHigher * m_rate) {
                m_rate = rate; // keep it, and try twice it next
                if (m_limit < m_max)
                    m_limit = std::min(m_max, 2 * m_limit);
                else
                    m_trial = Trial::None;
            } else {
                m_trial = Trial::None;
                m_limit = std::max(1, m_limit / 2);
            }
            break;
        }
        if (m_trial == Trial::None && previous != m_limit)
            m_settledMeasures = 0;
        restart(m_limit < previous ? previous : 0);
    }

    // A new measure; the next `skip` answers belong to the limit before and are not counted.
    void restart(int skip)
    {
        m_skip = skip;
        m_count = 0;
        m_complete = true;
        m_start = m_now();
    }

    const int m_max;
    int m_limit;
    Now m_now;
    Trial m_trial = Trial::None;
    bool m_first = true; // the first measure, at `max`
    int m_settledMeasures = 0;
    double m_rate = 0; // answers per second at the settled limit
    int m_skip = 0;
    int m_count = 0;
    bool m_complete = true;
    Clock::time_point m_start;
};

} // namespace shopshell
