#pragma once

#include "update/ShellOpen.h"

#include <QString>
#include <QUrl>

namespace shopshell {

// Opens `url` with the desktop's opener (the system browser for a web address), started
// with the environment the program was started with (startingEnvironment()), not waiting
// for it. False when it could not be started.
bool openExternally(const QUrl& url);

// The real "open" of a verified file. A program (ELF) is started through the descriptor it
// was verified from. A "#!" script cannot be (its interpreter opens it again by name, and the
// descriptor closes on exec) and the desktop's default application opens a file by name: both
// get a private copy made from the descriptor, in a folder only the user can reach, and the
// copy is what starts.
class QtShellOpen final : public IShellOpen
{
public:
    // Private copies go into <privateFolder>/<new folder>/<file name>; empty: the folder
    // "run" in the user's data folder. The folder is made 0700 and must be the user's own.
    explicit QtShellOpen(QString privateFolder = {});

    bool open(const VerifiedFile& file) override;
    bool startProgram(const VerifiedFile& file) override;

    // The private copy of `file` (its path), or an empty text when it cannot be made.
    QString privateCopy(const VerifiedFile& file) const;

private:
    QString m_privateFolder;
};

} // namespace shopshell
