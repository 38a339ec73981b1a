#pragma once

#include "PageSlots.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace shopshell {

class IPrinting;

// What the page functions reach outside themselves.
class IPageServices
{
public:
    virtual ~IPageServices() = default;
    // Hands a message to the main window and returns when its handler has returned.
    // Called on the main thread only.
    virtual void sendPageMessage(PageMessage message) = 0;
    // The card number for `LoadIC` (see ReadCardNo). May be called off the main thread.
    virtual QString readCardNo(const QString& defaultCardType) = 0;
    virtual IPrinting& printing() = 0;
};

// The fourteen page-function names, in the order they are put on a page.
QStringList RegisterPageFunctions();

// Where a page function's work has to run.
enum class PageCallPlace
{
    Immediate,  // answers on the spot, touches nothing shared
    MainThread, // sends a message, reads a result slot or renders
    Worker,     // slow device work that must not hold up the main window
};

// The place of `name`'s work; names that are not page functions are Immediate (they
// fail at once).
PageCallPlace pageCallPlace(const QString& name);

// The page-function dispatch. Stateless: one instance may serve every page.
class TMyV8Handler
{
public:
    explicit TMyV8Handler(IPageServices& services) : m_services(services) {}

    // Runs the page function `name` with the script's arguments (strings arrive as JSON
    // strings, anything else as another JSON value). Gives the string the page receives,
    // or nullopt for undefined: an unknown name, bad arguments, a function without a
    // value, or any error raised while it ran.
    std::optional<QString> Execute(const QString& name, const QJsonArray& arguments) noexcept;

private:
    std::optional<QString> run(const QString& name, const QJsonArray& arguments);

    IPageServices& m_services;
};

} // namespace shopshell
