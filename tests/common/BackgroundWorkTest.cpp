#include "common/BackgroundWork.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace shopshell;

namespace {

class BackgroundWorkTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "test_background_work";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    // Runs the receiver's events until the work is idle (bounded).
    static void waitIdle(const BackgroundWork& work)
    {
        QElapsedTimer waited;
        waited.start();
        while (work.busy() && waited.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
};

} // namespace

// An owner on another thread hands jobs on and takes their results back itself: the wait
// ends once every job posted has run, in order.
TEST_F(BackgroundWorkTest, WaitForJobsReturnsOnceTheyHaveRun)
{
    BackgroundWork work(nullptr);
    std::vector<int> done; // the worker's until the wait has ended
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    work.post(
        [&done, opened]() -> BackgroundWork::Then {
            opened.wait();
            done.push_back(1);
            return {};
        },
        {});
    work.post(
        [&done]() -> BackgroundWork::Then {
            done.push_back(2);
            return {};
        },
        {});
    EXPECT_TRUE(work.working());
    std::thread opener([&gate] { gate.set_value(); });
    work.waitForJobs();
    opener.join();
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
    EXPECT_FALSE(work.working());
    work.waitForJobs(); // nothing posted: returns at once
}

// A job with nothing to do afterwards (an empty continuation) still counts as done: busy()
// falls once it has run, also between jobs that have continuations.
TEST_F(BackgroundWorkTest, EmptyContinuationEndsTheWait)
{
    QObject receiver;
    BackgroundWork work(&receiver);
    int ran = 0;
    int continued = 0;
    work.post(
        [&ran]() -> BackgroundWork::Then {
            ++ran;
            return {};
        },
        [](const QString&) {});
    EXPECT_TRUE(work.busy());
    waitIdle(work);
    EXPECT_FALSE(work.busy());
    EXPECT_EQ(ran, 1);

    // Mixed: empty, with a continuation, empty.
    for (int i = 0; i < 3; ++i) {
        work.post(
            [i, &continued]() -> BackgroundWork::Then {
                if (i == 1)
                    return [&continued] { ++continued; };
                return {};
            },
            [](const QString&) {});
    }
    waitIdle(work);
    EXPECT_FALSE(work.busy());
    EXPECT_EQ(continued, 1);
}

// After cancel() nothing is pending and nothing runs any more.
TEST_F(BackgroundWorkTest, CancelLeavesNothingPending)
{
    QObject receiver;
    BackgroundWork work(&receiver);
    bool continued = false;
    work.post([&continued]() -> BackgroundWork::Then { return [&continued] { continued = true; }; },
              [](const QString&) {});
    work.cancel();
    EXPECT_FALSE(work.busy());
    QCoreApplication::processEvents();
    EXPECT_FALSE(continued);
}

namespace {

// How a local loop is brought to its end in one case.
enum class Cause
{
    Woken,
    OwnerHidden,
    OwnerDestroyed,
    ProgramQuits,
};

struct LoopCase
{
    const char* name;
    Cause cause;
    bool woken; // what exec() must say
};

// Runs `body` inside the application's own event loop (so that quitting is the real thing)
// and returns once that loop has ended.
void insideApplicationLoop(const std::function<void()>& body)
{
    QTimer::singleShot(0, QCoreApplication::instance(), [body] {
        body();
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
}

} // namespace

// A local loop returns for its cause and says which it was: woken (true), or ended because
// its owner was hidden or destroyed or the program quit (false). A loop started once the
// program is quitting ends at once. Without a cause a loop would wait for its fallback
// wake-up ten minutes away, and the case fails on what exec() said.
TEST_F(BackgroundWorkTest, LocalLoopEndsForItsCause)
{
    const LoopCase cases[] = {
        {"woken", Cause::Woken, true},
        {"owner hidden", Cause::OwnerHidden, false},
        {"owner destroyed", Cause::OwnerDestroyed, false},
        {"program quits", Cause::ProgramQuits, false},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool said = !c.woken;
        bool fallback = false;
        bool laterSaid = true;
        insideApplicationLoop([&] {
            auto owner = std::make_unique<QObject>();
            LocalLoop loop(owner.get());
            QTimer fallbackTimer;
            fallbackTimer.setSingleShot(true);
            QObject::connect(&fallbackTimer, &QTimer::timeout, [&] {
                fallback = true;
                loop.wake();
            });
            fallbackTimer.start(std::chrono::minutes(10));
            QTimer::singleShot(0, QCoreApplication::instance(), [&] {
                switch (c.cause) {
                case Cause::Woken:
                    loop.wake();
                    break;
                case Cause::OwnerHidden: {
                    QEvent hide(QEvent::Hide);
                    QCoreApplication::sendEvent(owner.get(), &hide);
                    break;
                }
                case Cause::OwnerDestroyed:
                    owner.reset();
                    break;
                case Cause::ProgramQuits:
                    QCoreApplication::quit();
                    break;
                }
            });
            said = loop.exec();
            if (c.cause == Cause::ProgramQuits) {
                LocalLoop later;
                later.wakeAfter(std::chrono::minutes(10));
                laterSaid = later.exec();
            }
        });
        EXPECT_EQ(said, c.woken);
        EXPECT_FALSE(fallback);
        if (c.cause == Cause::ProgramQuits) {
            EXPECT_FALSE(laterSaid);
        }
    }
}

// Ending a loop also ends the loops started inside it (it could not return before them),
// and a loop ended before it runs returns at once.
TEST_F(BackgroundWorkTest, EndingALoopEndsTheLoopsInsideIt)
{
    auto owner = std::make_unique<QObject>();
    LocalLoop outer(owner.get());
    bool innerSaid = true;
    QTimer::singleShot(0, QCoreApplication::instance(), [&] {
        LocalLoop inner; // no owner: only its cause, its deadline or the outer loop end it
        inner.wakeAfter(std::chrono::minutes(10));
        QTimer::singleShot(0, QCoreApplication::instance(), [&] { owner.reset(); });
        innerSaid = inner.exec();
    });
    EXPECT_FALSE(outer.exec());
    EXPECT_FALSE(innerSaid);
    EXPECT_FALSE(outer.exec());

    LocalLoop early;
    early.wake(); // before exec(): it counts
    EXPECT_TRUE(early.exec());
}

// runAndWait gives the job's result or rethrows its error. When its owner goes first, it
// returns at once with nothing while the job still runs; the job, owning what it uses,
// finishes later and the program's end waits for it.
TEST_F(BackgroundWorkTest, RunAndWaitGivesTheResultOrEndsWithItsOwner)
{
    EXPECT_EQ(runAndWait<int>(nullptr, [] { return 42; }).value_or(0), 42);
    EXPECT_THROW(runAndWait<int>(nullptr, []() -> int { throw std::runtime_error("refused"); }),
                 std::runtime_error);

    struct Gate
    {
        std::mutex mutex;
        std::condition_variable open;
        bool opened = false;
        bool finished = false;
    };
    auto gate = std::make_shared<Gate>();
    auto owner = std::make_unique<QObject>();
    // The owner goes once the job runs (its window closed while the job works).
    const auto closeOwner = [&owner] { owner.reset(); };
    QObject* const app = QCoreApplication::instance();
    const std::optional<QString> ended = runAndWait<QString>(owner.get(), [gate, closeOwner, app] {
        QMetaObject::invokeMethod(app, closeOwner, Qt::QueuedConnection);
        std::unique_lock lock(gate->mutex);
        gate->open.wait(lock, [&] { return gate->opened; });
        gate->finished = true;
        return QStringLiteral("late");
    });
    EXPECT_FALSE(ended.has_value());
    {
        const std::lock_guard lock(gate->mutex);
        EXPECT_FALSE(gate->finished); // it ended the wait, not the job
        gate->opened = true;
    }
    gate->open.notify_all();
    BackgroundWork::finishRetired();
    const std::lock_guard lock(gate->mutex);
    EXPECT_TRUE(gate->finished);
    // The dropped result reaches nothing: the events still queued run harmlessly.
    QCoreApplication::processEvents();
}

// interrupt() ends a job's pause at once (a ten-minute pause) and, unlike cancel(), its
// continuation still reports how it ended.
TEST_F(BackgroundWorkTest, InterruptEndsPausesAndKeepsTheReport)
{
    QObject receiver;
    BackgroundWork work(&receiver);
    std::promise<void> pausing;
    std::optional<bool> pausedFully;
    work.post(
        [&work, &pausing, &pausedFully]() -> BackgroundWork::Then {
            pausing.set_value();
            const bool full = work.pause(std::chrono::minutes(10));
            return [&pausedFully, full] { pausedFully = full; };
        },
        [](const QString&) {});
    pausing.get_future().wait();
    work.interrupt();
    EXPECT_TRUE(work.cancelled());
    waitIdle(work);
    ASSERT_TRUE(pausedFully.has_value());
    EXPECT_FALSE(*pausedFully);
}
