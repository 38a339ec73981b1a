#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace shopshell {

// How many template requests a sync keeps in flight, found by trying, between 1 and `max`.
//
// More requests in flight only help while the answers wait on the way (a round trip over the
// shop's link): there, one request at a time is several times slower. A server close by that
// answers one request at a time (loopback, a backend on the shop's own network) answers no
// faster for more of them, and sharing its time among connections makes it slower at every
// number above one. So the sync measures the answers per second at `max`, then at one, and
// stays at one when that keeps at least 95% of the rate. Otherwise it halves from `max`
// while the rate keeps 95%.
//
// Conditions change during a sync, and a measure can be unlucky, so it tries again after 64
// measures at the settled limit: one at a time (kept at 95% of the rate) when above one,
// twice as many (kept, and doubled again, when they bring a tenth more) when below `max`,
// the two in turn when both apply. A try that does not pay doubles the wait before the next
// one, so over a link that needs `max` the tries cost little.
//
// A measure covers at least 8 answers, 4 per request in flight and 25 ms; the answers of
// the requests still in flight from the limit before do not count. A measure during which
// something else weighed on the answers (the sync lacked work because the change list was
// not in yet or the reorder window was full; the change list itself was still arriving and
// sharing the server and the link) says nothing about the limit and is dropped: the sync
// calls skipMeasure() then.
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

    // The measure under way says nothing about the limit.
    void skipMeasure() { m_complete = false; }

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
    static constexpr int kMinAnswers = 8;
    static constexpr double kMinSeconds = 0.025;
    static constexpr double kKeepLower = 0.95; // a lower limit that keeps this share stays
    static constexpr double kTakeHigher = 1.1; // a higher limit must bring this much more
    static constexpr int kRetryAfter = 64;

    enum class Trial
    {
        None,   // measuring the settled limit
        One,    // trying one request at a time
        Halves, // halving from `max` after one at a time was slower at the start
        Higher  // trying twice the settled limit
    };

    void judge(double rate)
    {
        const int previous = m_limit;
        switch (m_trial) {
        case Trial::None:
            m_rate = rate;
            if (m_first) {
                m_first = false;
                startTrial(Trial::One);
            } else if (++m_settledMeasures >= m_retryAfter) {
                const bool down = m_limit > 1 && (m_limit == m_max || !m_lastRetryWasDown);
                if (down || m_limit < m_max) {
                    m_lastRetryWasDown = down;
                    startTrial(down ? Trial::One : Trial::Higher);
                }
            }
            break;
        case Trial::One: {
            const bool atStart = std::exchange(m_startHalving, false);
            if (rate >= kKeepLower * m_rate) {
                settle(rate, true);
            } else if (atStart && m_max / 2 > 1) {
                // One at a time is slower: try the numbers between it and `max`.
                m_trial = Trial::Halves;
                m_limit = m_max / 2;
            } else {
                m_limit = m_settled;
                settle(m_rate, atStart);
            }
            break;
        }
        case Trial::Halves:
            if (rate >= kKeepLower * m_rate) {
                m_rate = rate;
                m_settled = m_limit;
                if (m_limit / 2 > 1)
                    m_limit /= 2; // one was tried already
                else
                    settle(rate, true);
            } else {
                m_limit = m_settled;
                settle(m_rate, true);
            }
            break;
        case Trial::Higher:
            if (rate >= kTakeHigher * m_rate) {
                m_rate = rate;
                m_settled = m_limit;
                m_trialPaid = true;
                if (m_limit < m_max)
                    m_limit = std::min(m_max, 2 * m_limit);
                else
                    settle(rate, true);
            } else {
                m_limit = m_settled;
                settle(m_rate, m_trialPaid);
            }
            break;
        }
        restart(m_limit < previous ? previous : 0);
    }

    void startTrial(Trial trial)
    {
        m_settled = m_limit;
        m_trialPaid = false;
        m_trial = trial;
        m_limit = trial == Trial::One ? 1 : std::min(m_max, 2 * m_limit);
    }

    // The limit stays where it is now, measured at `rate`. `paid`: the try found a better
    // limit (the next try comes after the shortest wait), or not (it waits twice as long).
    void settle(double rate, bool paid)
    {
        m_trial = Trial::None;
        m_rate = rate;
        m_settled = m_limit;
        m_settledMeasures = 0;
        m_retryAfter = paid ? kRetryAfter : 2 * m_retryAfter;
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
    bool m_first = true;        // the first measure, at `max`
    bool m_startHalving = true; // the numbers between one and `max` not tried yet
    bool m_lastRetryWasDown = false;
    bool m_trialPaid = false; // a step of the trial under way found a better limit
    int m_settled = 0;        // the limit a trial started from, or the settled one
    int m_settledMeasures = 0;
    int m_retryAfter = kRetryAfter;
    double m_rate = 0; // answers per second at the settled limit
    int m_skip = 0;
    int m_count = 0;
    bool m_complete = true;
    Clock::time_point m_start;
};

} // namespace shopshell
