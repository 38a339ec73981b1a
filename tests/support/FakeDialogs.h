#pragma once

#include "common/Dialogs.h"

#include <QList>
#include <QString>

#include <memory>

class QWidget;

namespace shopshell::test {

// Records every box shown (and the window it was shown over) and answers questions from a
// queue (default: the first button, OK or Yes).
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
        // The window the box was shown over (null: shown through the service itself).
        const QWidget* over = nullptr;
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
        return ask(text, buttons, caption, nullptr);
    }
    std::unique_ptr<IDialogs> over(QWidget* window) override
    {
        return std::make_unique<Over>(*this, window);
    }
    QStringList texts() const
    {
        QStringList out;
        for (const auto& s : shown)
            out.append(s.text);
        return out;
    }

private:
    // The fake as seen by one window: records into the same list with the window noted.
    class Over final : public IDialogs
    {
    public:
        Over(FakeDialogs& fake, QWidget* window) : m_fake(fake), m_window(window) {}
        void information(const QString& text, const QString& caption) override
        {
            m_fake.shown.append({Shown::Information, text, caption, m_window});
        }
        void error(const QString& text, const QString& caption) override
        {
            m_fake.shown.append({Shown::Error, text, caption, m_window});
        }
        Answer question(const QString& text, Buttons buttons, const QString& caption) override
        {
            return m_fake.ask(text, buttons, caption, m_window);
        }
        std::unique_ptr<IDialogs> over(QWidget* window) override { return m_fake.over(window); }

    private:
        FakeDialogs& m_fake;
        QWidget* m_window;
    };

    Answer ask(const QString& text, Buttons buttons, const QString& caption, const QWidget* window)
    {
        shown.append({Shown::Question, text, caption, window});
        if (!nextAnswers.isEmpty())
            return nextAnswers.takeFirst();
        return buttons == Buttons::OkCancel ? Answer::Ok : Answer::Yes;
    }
};

} // namespace shopshell::test
