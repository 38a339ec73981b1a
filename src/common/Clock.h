#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

namespace shopshell {

// A timer that calls back on the thread that created it (the main thread for windows).
class ITimer
{
public:
    virtual ~ITimer() = default;
    virtual void start(std::chrono::milliseconds interval, bool singleShot) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// Time and timers. Windows whose behaviour depends on the clock or on timers take one,
// so tests can move time on by hand.
class IClock
{
public:
    virtual ~IClock() = default;
    virtual QDateTime now() const = 0;
    // Milliseconds since an arbitrary start, never going back (the tick count).
    virtual qint64 tickMs() const = 0;
    virtual std::unique_ptr<ITimer> createTimer(std::function<void()> onTimeout) = 0;
};

// The real clock and Qt timers.
IClock& systemClock();

} // namespace shopshell
