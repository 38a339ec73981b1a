/*
 * Backs IClock with the system: wall time, a tick count measured from when the one shared clock is
 * first built, and timers that wrap a QTimer.
 */
#include "Clock.h"

#include <QElapsedTimer>
#include <QTimer>

namespace shopshell {
namespace {

class QtTimer final : public ITimer
{
public:
    explicit QtTimer(std::function<void()> onTimeout)
    {
        // The QTimer is the connection's context, so the callback runs on the timer's thread and
        // the connection ends with the timer.
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(onTimeout));
    }
    void start(std::chrono::milliseconds interval, bool singleShot) override
    {
        // Set on every start, so one timer can switch between single-shot and repeating.
        m_timer.setSingleShot(singleShot);
        m_timer.start(interval);
    }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

class SystemClock final : public IClock
{
public:
    SystemClock() { m_elapsed.start(); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    qint64 tickMs() const override { return m_elapsed.elapsed(); }
    std::unique_ptr<ITimer> createTimer(std::function<void()> onTimeout) override
    {
        return std::make_unique<QtTimer>(std::move(onTimeout));
    }

private:
    QElapsedTimer m_elapsed;
};

} // namespace

IClock& systemClock()
{
    static SystemClock clock;
    return clock;
}

} // namespace shopshell
