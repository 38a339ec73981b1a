// The library sync's reorder window: changes go on in list order whatever order their
// templates are answered in; a withdrawal needs no answer but waits for the changes before it.
#include "finger/ReorderWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using shopshell::ReorderWindow;

namespace {

// One step of a case: take up an item (with the ticket its answer will come under, or none),
// or hand in an answer; then everything ready is taken out.
struct Step
{
    enum Kind
    {
        Add,
        AddAwaiting,
        Answer
    } kind;
    std::string item; // Add, AddAwaiting: the item; Answer: the answer's text
    long ticket = 0;  // AddAwaiting, Answer
    bool accepted = true;
    std::string handed; // what came out after the step: "item:answer" or "item:-", spaced
};

struct Case
{
    const char* what;
    std::vector<Step> steps;
};

std::string drain(ReorderWindow<std::string, std::string>& window)
{
    std::string out;
    while (auto ready = window.takeReady()) {
        if (!out.empty())
            out += ' ';
        out += ready->item + ':' + (ready->answer ? *ready->answer : std::string("-"));
    }
    return out;
}

} // namespace

TEST(ReorderWindow, HandsChangesOnInListOrder)
{
    using K = Step::Kind;
    const Case cases[] = {
        {"answers in order",
         {{K::AddAwaiting, "a", 1, true, ""},
          {K::AddAwaiting, "b", 2, true, ""},
          {K::Answer, "A", 1, true, "a:A"},
          {K::Answer, "B", 2, true, "b:B"}}},
        {"answers out of order wait for the first",
         {{K::AddAwaiting, "a", 1, true, ""},
          {K::AddAwaiting, "b", 2, true, ""},
          {K::AddAwaiting, "c", 3, true, ""},
          {K::Answer, "C", 3, true, ""},
          {K::Answer, "B", 2, true, ""},
          {K::Answer, "A", 1, true, "a:A b:B c:C"}}},
        {"withdrawals fill the gaps between answers",
         {{K::Add, "w1", 0, true, "w1:-"},
          {K::AddAwaiting, "a", 7, true, ""},
          {K::Add, "w2", 0, true, ""},
          {K::Add, "w3", 0, true, ""},
          {K::Answer, "A", 7, true, "a:A w2:- w3:-"}}},
        {"a withdrawal after an add of the same member waits for the add",
         {{K::AddAwaiting, "m1 add", 1, true, ""},
          {K::Add, "m1 withdraw", 0, true, ""},
          {K::Answer, "T", 1, true, "m1 add:T m1 withdraw:-"}}},
        {"a second answer under one ticket is dropped",
         {{K::AddAwaiting, "a", 1, true, ""},
          {K::AddAwaiting, "b", 2, true, ""},
          {K::Answer, "B", 2, true, ""},
          {K::Answer, "B again", 2, false, ""},
          {K::Answer, "A", 1, true, "a:A b:B"},
          {K::Answer, "A again", 1, false, ""}}},
        {"an answer nobody waits for is dropped",
         {{K::Answer, "X", 9, false, ""},
          {K::AddAwaiting, "a", 9, true, ""},
          {K::Answer, "A", 9, true, "a:A"}}},
        {"a ticket still awaited is not taken twice",
         {{K::AddAwaiting, "a", 1, true, ""},
          {K::AddAwaiting, "b", 1, false, ""},
          {K::Answer, "A", 1, true, "a:A"},
          {K::AddAwaiting, "b", 1, true, ""},
          {K::Answer, "B", 1, true, "b:B"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReorderWindow<std::string, std::string> window(16);
        int step = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++step));
            bool accepted = true;
            switch (s.kind) {
            case K::Add:
                window.add(s.item);
                break;
            case K::AddAwaiting:
                accepted = window.addAwaiting(s.item, s.ticket);
                break;
            case K::Answer:
                accepted = window.answer(s.ticket, s.item);
                break;
            }
            EXPECT_EQ(accepted, s.accepted);
            EXPECT_EQ(drain(window), s.handed);
        }
        EXPECT_TRUE(window.empty());
        EXPECT_EQ(window.awaiting(), 0);
    }
}

TEST(ReorderWindow, CountsWhatItHoldsAndWhatItAwaits)
{
    ReorderWindow<int, int> window(3);
    EXPECT_TRUE(window.empty());
    EXPECT_FALSE(window.takeReady());
    window.addAwaiting(1, 1);
    window.add(2);
    EXPECT_FALSE(window.full());
    window.addAwaiting(3, 2);
    EXPECT_TRUE(window.full());
    EXPECT_EQ(window.size(), 3u);
    EXPECT_EQ(window.awaiting(), 2);
    // The last answered first: it is no longer awaited, but it waits in the window.
    window.answer(2, 30);
    EXPECT_EQ(window.awaiting(), 1);
    EXPECT_FALSE(window.takeReady());
    EXPECT_TRUE(window.full());
    window.answer(1, 10);
    const auto first = window.takeReady();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->item, 1);
    EXPECT_EQ(first->answer, 10);
    EXPECT_FALSE(window.full());
    const auto second = window.takeReady();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->item, 2);
    EXPECT_FALSE(second->answer);
    EXPECT_EQ(window.takeReady()->answer, 30);
    EXPECT_TRUE(window.empty());
}
