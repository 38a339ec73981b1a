#pragma once

#include <QString>
#include <QStringList>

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
};

// Used until receipt printing is built: no printers, nothing printed.
class NoPrinting : public IPrinting
{
public:
    QString GetPrinterOptions() override { return {}; }
    QString PrintReceipt(const QStringList&) override { return {}; }
};

} // namespace shopshell
