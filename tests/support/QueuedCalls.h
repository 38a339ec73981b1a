#pragma once

#include <QObject>
#include <QTest>

#include <memory>

namespace shopshell::test {

// True once every call queued to `receiver`'s thread before this one has run: a thread's
// posted calls run in the order they were posted, so a call posted now runs after all of
// them. A test that asserts that a queued effect did not happen waits for this instead of
// for a time. False when the event loop did not get there within `timeoutMs`.
inline bool queuedCallsHaveRun(QObject* receiver, int timeoutMs = 10000)
{
    auto reached = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        receiver, [reached] { *reached = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&reached] { return *reached; }, timeoutMs);
}

} // namespace shopshell::test
