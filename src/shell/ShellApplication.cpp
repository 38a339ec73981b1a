#include "ShellApplication.h"

#include "common/Dialogs.h"
#include "common/NetworkFailure.h"
#include "common/SupportLog.h"

#include <QWidget>

#include <exception>

namespace shopshell {

namespace {

QString errorText(const std::exception& e)
{
    // A failed request that got this far is still said in Chinese, never in the transport's
    // English.
    if (dynamic_cast<const HttpError*>(&e))
        return describeFailure(ServerRole::Other, e).text;
    return QString::fromUtf8(e.what());
}

} // namespace

void runGuarded(IDialogs& dialogs, const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        supportlog::error(QStringLiteral("error display"), errorText(e));
        dialogs.error(errorText(e));
    }
}

ShellApplication::ShellApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool ShellApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        supportlog::error(QStringLiteral("error display"), errorText(e));
        if (m_dialogs) {
            // Shown over the window whose event failed (or the window that is running
            // modally), so it never opens hidden beneath a window that stays on top.
            QWidget* window = nullptr;
            if (receiver && receiver->isWidgetType())
                window = static_cast<QWidget*>(receiver)->window();
            if (!window)
                window = QApplication::activeModalWidget();
            if (window)
                m_dialogs->over(window)->error(errorText(e));
            else
                m_dialogs->error(errorText(e));
        }
        return false;
    }
}

} // namespace shopshell
