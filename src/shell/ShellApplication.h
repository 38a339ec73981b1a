#pragma once

#include <QApplication>

#include <functional>

namespace shopshell {

class IDialogs;

// Runs `work`; an exception it throws is shown with `dialogs.error` and goes no further,
// so the program carries on. Slots and timer callbacks of the windows run through it.
void runGuarded(IDialogs& dialogs, const std::function<void()>& work);

// The application object. Every event is delivered through notify(), so this is the one
// place where an error that a handler did not catch is stopped before it reaches the
// event loop: it is shown in a message box and the program goes on.
class ShellApplication : public QApplication
{
public:
    ShellApplication(int& argc, char** argv);

    // The service that shows uncaught errors (none: they are dropped silently).
    void setErrorDialogs(IDialogs* dialogs) { m_dialogs = dialogs; }

    bool notify(QObject* receiver, QEvent* event) override;

private:
    IDialogs* m_dialogs = nullptr;
};

} // namespace shopshell
