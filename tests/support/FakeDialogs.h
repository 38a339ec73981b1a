#pragma once

#include "common/Dialogs.h"

#include <QList>
#include <QString>

namespace shopshell::test {

// Records every box shown and answers questions from a queue (default: the first
// button, OK or Yes).
class FakeDialogs final : public IDialogs
{
public:
    struct Shown
    {
        enum Kind
        {
            Information,
            Error,
            Question
        } kind;
        QString text;
        QString caption;
    };

    QList<Shown> shown;
    QList<Answer> nextAnswers;

    void information(const QString& text, const QString& caption) override
    {
        shown.append({Shown::Information, text, caption});
    }
    void error(const QString& text, const QString& caption) override
    {
        shown.append({Shown::Error, text, caption});
    }
    Answer question(const QString& text, Buttons buttons, const QString& caption) override
    {
        shown.append({Shown::Question, text, caption});
        if (!nextAnswers.isEmpty())
            return nextAnswers.takeFirst();
        return buttons == Buttons::OkCancel ? Answer::Ok : Answer::Yes;
    }
    QStringList texts() const
    {
        QStringList out;
        for (const auto& s : shown)
            out.append(s.text);
        return out;
    }
};

} // namespace shopshell::test
