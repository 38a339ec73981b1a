#include "common/BackgroundWork.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>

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
