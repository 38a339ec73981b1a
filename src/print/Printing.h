#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>

namespace shopshell {

// Receipt printing and the printer list behind the page functions `QPrint` and
// `GetPrinter`.
class IPrinting
{
public:
    virtual ~IPrinting() = default;
    // The installed printers as HTML option elements ("" when there are none). May run off
    // the main thread.
    virtual QString GetPrinterOptions() = 0;
    // Prints the receipt described by the eleven texts; gives "". Runs on the main thread.
    virtual QString PrintReceipt(const QStringList& eleven) = 0;
    // Sends the last receipt printed since the start again, one copy, to the same printer;
    // tells the user when there is none. Runs on the main thread; shows its errors.
    virtual void ReprintLastReceipt() {}
};

// Stands in where no printing service was given: every call fails, so the page gets
// undefined (never an empty printer list or a receipt reported as printed).
class NoPrinting : public IPrinting
{
public:
    QString GetPrinterOptions() override { throw std::runtime_error("no printing service"); }
    QString PrintReceipt(const QStringList&) override
    {
        throw std::runtime_error("no printing service");
    }
};

} // namespace shopshell
