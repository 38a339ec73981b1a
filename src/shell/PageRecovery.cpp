/*
 * Brings the main page back in three ways that share one object: render process ends are counted
 * over a sliding window and either reload the same address or stop with a notice; a watch timer
 * pings the page, counts the answers it still owes, shows the "not answering" bar and at last ends
 * the render process, whose end then returns through renderProcessEnded; failed loads are retried
 * after growing delays by the retry timer. resetWatch and cancelRetries are the shared resets, and
 * each process end runs both. Each reset replaces m_generation, so answers to pings sent to an
 * earlier page are ignored.
 */
#include "PageRecovery.h"

#include "common/Clock.h"
#include "common/SupportLog.h"

#include <algorithm>
#include <iterator>

namespace shopshell {
using namespace Qt::StringLiterals;

namespace {

const QString kLogCategory = u"page"_s;

qint64 ms(std::chrono::milliseconds d)
{
    return qint64(d.count());
}

} // namespace

QString repeatedEndsText()
{
    return u"页面多次异常退出，请右键\"刷新\"或重启程序"_s;
}

std::chrono::milliseconds PageRecovery::retryDelay(int attempt)
{
    using std::chrono::seconds;
    static constexpr seconds kSteps[] = {seconds(5), seconds(10), seconds(20), seconds(30)};
    const int last = int(std::size(kSteps)) - 1;
    // Out-of-range attempts are clamped to the table: attempt -1 gives 5 s, attempt 2 gives 20 s,
    // attempt 7 gives the last step, 30 s.
    return kSteps[std::clamp(attempt, 0, last)];
}

PageRecovery::PageRecovery(IClock& clock, Page page)
    : m_clock(clock), m_page(std::move(page)), m_generation(std::make_shared<int>(0))
{
    // Both timer callbacks capture this; the timers are members, so they go with the object.
    m_watchTimer = m_clock.createTimer([this] { watchTick(); });
    m_retryTimer = m_clock.createTimer([this] { retryNow(); });
}

PageRecovery::~PageRecovery() = default;

// ---- render process ends ------------------------------------------------------------

void PageRecovery::renderProcessEnded(const QUrl& address, int status, int exitCode)
{
    const qint64 now = m_clock.tickMs();
    m_ends.push_back(now);
    // Drops ends older than kEndWindow before counting. Ends at 0, 2 and 4 min leave three in the
    // deque at 4 min, so recovery gives up; ends at 0, 3 and 6 min drop the first at 6 min (6 ≥
    // 5), leaving two, so the page reloads.
    while (!m_ends.empty() && now - m_ends.front() >= ms(kEndWindow))
        m_ends.pop_front();
    // Answers owed by the process that just ended must not count against the next page, and a
    // retry schedule for the old page must not load over the reload.
    resetWatch();
    cancelRetries();
    const QString what =
        u"render process ended: status %1, exit code %2, %3 in %4 min"_s.arg(status)
            .arg(exitCode)
            .arg(m_ends.size())
            .arg(kEndWindow.count());
    // The decision rests on the count alone; m_gaveUp only records it for gaveUp().
    if (int(m_ends.size()) >= kEndsToGiveUp) {
        // A page that keeps taking its process down would do so for ever: it stays down
        // until staff ask for it again.
        m_gaveUp = true;
        supportlog::write(kLogCategory, what + u"; no more automatic reloads"_s);
        m_page.showRepeatedEndsNotice();
        return;
    }
    supportlog::write(kLogCategory,
                      what + u"; reloading "_s + supportlog::cutAddresses(address.toString()));
    m_page.load(address);
}

// ---- a page that stops answering ----------------------------------------------------

void PageRecovery::startWatching()
{
    // Calling it again while the timer runs keeps the current count of owed answers.
    if (m_watchTimer->isActive())
        return;
    resetWatch();
    m_watchTimer->start(kPingInterval, false);
}

void PageRecovery::resetWatch()
{
    // A new shared_ptr expires every weak copy held by pings already sent, so their late answers
    // are ignored.
    m_generation = std::make_shared<int>(0);
    m_owed = 0;
    m_waitingSince = m_clock.tickMs();
    setUnresponsive(false);
}

void PageRecovery::setUnresponsive(bool shown)
{
    // The window is told only of changes, so repeated calls with the same value do nothing.
    if (shown == m_unresponsiveShown)
        return;
    m_unresponsiveShown = shown;
    m_page.showUnresponsive(shown);
}

void PageRecovery::watchTick()
{
    const qint64 now = m_clock.tickMs();
    if (m_page.busy()) {
        // A device window or a script dialog holds the page on purpose: that time is no
        // silence.
        m_waitingSince = now;
        setUnresponsive(false);
    } else if (m_owed > 0) {
        const qint64 waited = now - m_waitingSince;
        // With pings every 10 s, an unanswered page shows the bar once 30 s have passed and has
        // its process ended at 300 s; the reload check comes first, so a single late tick does
        // both in the right order.
        if (waited >= ms(kReloadAfter)) {
            supportlog::write(
                kLogCategory,
                u"page did not answer for %1 s; ending its render process"_s.arg(waited / 1000));
            // Resetting first keeps the ticks that come before the process-end report from
            // counting this silence again.
            resetWatch();
            m_page.endRenderProcess();
            return;
        }
        if (waited >= ms(kUnresponsiveAfter) && !m_unresponsiveShown) {
            supportlog::write(kLogCategory, u"page did not answer for %1 s"_s.arg(waited / 1000));
            setUnresponsive(true);
        }
    }
    // The wait is measured from when an answer was first owed, not from the latest ping.
    if (m_owed == 0)
        m_waitingSince = now;
    ++m_owed;
    // An answer of a page that has since been replaced means nothing for this one.
    std::weak_ptr<int> generation = m_generation;
    m_page.ping([this, generation] {
        if (generation.expired())
            return;
        // Never drops below zero, even if answers outnumber the pings still counted.
        m_owed = std::max(0, m_owed - 1);
        m_waitingSince = m_clock.tickMs();
        if (m_unresponsiveShown)
            supportlog::write(kLogCategory, u"page answers again"_s);
        setUnresponsive(false);
    });
}

void PageRecovery::endUnresponsivePage()
{
    supportlog::write(kLogCategory, u"reload asked while the page did not answer"_s);
    resetWatch();
    // The end comes back through renderProcessEnded, which reloads the address unless recovery has
    // given up.
    m_page.endRenderProcess();
}

// ---- failed loads -------------------------------------------------------------------

bool PageRecovery::retryScheduled() const
{
    return m_retryTimer->isActive();
}

void PageRecovery::loadStarted(const QUrl& address)
{
    Q_UNUSED(address);
    // Only the load that retryNow started is let through; it must not cancel the schedule it
    // belongs to.
    if (m_retryStarting) {
        m_retryStarting = false;
        return;
    }
    // Any other navigation (the user's, the page's own, the window's) ends the schedule.
    cancelRetries();
}

void PageRecovery::loadSucceeded()
{
    cancelRetries();
    // The page has just run: whatever it owed was lost with the document it replaced.
    if (m_watchTimer->isActive())
        resetWatch();
}

void PageRecovery::loadFailed(const QUrl& address, bool retryable)
{
    // The flagged load has now failed, so the next loadStarted is a new navigation again.
    m_retryStarting = false;
    if (!retryable || address.isEmpty()) {
        cancelRetries();
        return;
    }
    // The first failure records the address; each later one moves to the next delay: 5, 10, 20,
    // 30, 30 s. A later failure's address does not replace the stored one.
    if (m_retryAddress.isEmpty()) {
        m_retryAddress = address;
        m_attempt = 0;
    } else {
        ++m_attempt;
    }
    m_retryTimer->start(retryDelay(m_attempt), true);
}

void PageRecovery::retryNow()
{
    // Once cancelRetries has cleared the address, there is nothing to load.
    if (m_retryAddress.isEmpty())
        return;
    supportlog::write(kLogCategory, u"loading again (try %1): "_s.arg(m_attempt + 1) +
                                        supportlog::cutAddresses(m_retryAddress.toString()));
    m_retryStarting = true;
    m_page.load(m_retryAddress);
}

void PageRecovery::cancelRetries()
{
    m_retryTimer->stop();
    m_retryAddress.clear();
    m_attempt = 0;
    m_retryStarting = false;
}

} // namespace shopshell
