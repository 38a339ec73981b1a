#pragma once

#include "MiniBrowserFrm.h"
#include "bridge/PageBridge.h"

#include <memory>

class QWidget;

namespace shopshell {

class IDialogs;

// The running program's device and service windows, bound to the hooks of the main window:
// what each page message and each menu command opens. The services a window needs are made
// at each use, so they follow set.ini as it is at that moment (reader choice, hosts, keys).
// Owns the printer, the cash-drawer port and the shell "open" they share; must outlive the
// main window and its pages.
class ProgramWindows
{
public:
    explicit ProgramWindows(IDialogs& dialogs);
    ~ProgramWindows();
    ProgramWindows(const ProgramWindows&) = delete;
    ProgramWindows& operator=(const ProgramWindows&) = delete;

    // The window the modal windows are centred on (the main window once it exists).
    void setParent(QWidget* parent) { m_parent = parent; }

    TMiniBrowserFrm::PageWindows pageWindows();
    TMiniBrowserFrm::MenuCommands menuCommands();
    // Receipt printing and the printer list for the page functions.
    PageDevices pageDevices();

private:
    struct Owned;

    IDialogs& m_dialogs;
    QWidget* m_parent = nullptr;
    std::unique_ptr<Owned> m_owned;
};

} // namespace shopshell
