#pragma once

#include "common/Dialogs.h"

#include <cstdio>

namespace shopshell::bench {

// Message boxes of a benchmark: written to stderr instead of shown, every question given the
// same answer, so no run waits for a person.
class QuietDialogs final : public IDialogs
{
public:
    explicit QuietDialogs(Answer answer = Answer::No) : m_answer(answer) {}
    void information(const QString& text, const QString&) override
    {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
    }
    void error(const QString& text, const QString& c) override { information(text, c); }
    Answer question(const QString&, Buttons, const QString&) override { return m_answer; }

private:
    Answer m_answer;
};

} // namespace shopshell::bench
