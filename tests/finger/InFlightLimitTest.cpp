// How many template requests the sync keeps in flight, on a clock of the test's own: answers
// come at the rate a kind of server gives for the number in flight.
#include "finger/InFlightLimit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

using shopshell::InFlightLimit;

namespace {

using Rate = std::function<double(int inFlight)>; // answers per second

// Answers requests at the rate `rate` gives for the limit of the moment.
struct Sim
{
    InFlightLimit::Clock::time_point t{};
    InFlightLimit limit;

    explicit Sim(int max) : limit(max, [this] { return t; }) {}

    // The share of `answers` answers that came at `expected`, from the 1,000th on.
    double answer(int answers, const Rate& rate, int expected)
    {
        int at = 0;
        const auto begin = t;
        for (int i = 1; i <= answers; ++i) {
            t += std::chrono::nanoseconds(std::int64_t(1e9 / rate(limit.limit())));
            if (i > 1000 && limit.limit() == expected)
                ++at;
            limit.answered();
        }
        // What the answers took beside what they would have taken at `expected` all along.
        slowdown = std::chrono::duration<double>(t - begin).count() / (answers / rate(expected));
        return double(at) / (answers - 1000);
    }
    double slowdown = 0;
};

// A link with a round trip of 20 ms: the rate grows with the requests in flight.
double link(int inFlight)
{
    return 50.0 * inFlight;
}
// A server that answers one request at a time and loses time to each further connection.
double oneAtATime(int inFlight)
{
    return inFlight == 1 ? 9000 : 6500;
}
// A link whose bandwidth is full at 4 in flight.
double narrowLink(int inFlight)
{
    return std::min(50.0 * inFlight, 200.0);
}

TEST(InFlightLimit, SettlesWhereTheAnswersComeFastest)
{
    struct Case
    {
        const char* what;
        int max;
        Rate rate;
        int answers;
        int settled;
    };
    const std::vector<Case> cases{
        {"link", 8, link, 10000, 8},
        {"one at a time", 8, oneAtATime, 100000, 1},
        {"narrow link", 8, narrowLink, 10000, 4},
        {"one allowed", 1, link, 10000, 1},
        {"two allowed, server", 2, oneAtATime, 100000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sim run(c.max);
        EXPECT_EQ(run.limit.limit(), c.max); // it starts at the most allowed
        // Settled within the first thousand answers, and there but for its tries, which
        // cost little time.
        EXPECT_GE(run.answer(c.answers, c.rate, c.settled), 0.95);
        EXPECT_EQ(run.limit.limit(), c.settled);
        EXPECT_LE(run.slowdown, 1.05);
    }
}

// The conditions change during a run: the tries after the first settle follow them, up
// from one to eight when a link takes over from a server that answers one request at a time,
// and down again the other way.
TEST(InFlightLimit, FollowsAChange)
{
    struct Case
    {
        const char* what;
        Rate before;
        int settledBefore;
        Rate after;
        int settledAfter;
    };
    const std::vector<Case> cases{
        {"server, then link", oneAtATime, 1, link, 8},
        {"link, then server", link, 8, oneAtATime, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sim run(8);
        run.answer(20000, c.before, c.settledBefore);
        ASSERT_EQ(run.limit.limit(), c.settledBefore);
        // Within the run, though later: each try before that did not pay doubled the wait.
        EXPECT_GT(run.answer(100000, c.after, c.settledAfter), 0.3);
        EXPECT_EQ(run.limit.limit(), c.settledAfter);
    }
}

// A measure in which the sync lacked work (fewer requests than the limit could be asked for)
// is dropped, however slow it was; the ones after it count.
TEST(InFlightLimit, MeasuresThatLackedWorkDoNotCount)
{
    Sim run(8);
    // The first measure at 8, starved all along at a rate of one request at a time.
    for (int i = 0; i < 200; ++i) {
        run.t += std::chrono::milliseconds(20);
        run.limit.skipMeasure();
        run.limit.answered();
    }
    EXPECT_EQ(run.limit.limit(), 8);
    // Then the link at its real rate: one is tried and found slower, 8 stays.
    EXPECT_GE(run.answer(3000, link, 8), 0.97);
    EXPECT_EQ(run.limit.limit(), 8);
}

} // namespace
