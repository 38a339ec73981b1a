#pragma once

#include "update/VerifiedFile.h"

namespace shopshell {

// The shell's "open" action and the start of a separate program, always of a file whose
// signature was checked through the descriptor it holds (VerifiedFile): what starts is the
// bytes that were checked, never the file opened again by its path. Windows are handed the
// instance they use; tests record the calls instead.
class IShellOpen
{
public:
    virtual ~IShellOpen() = default;
    // "open" of a verified file, not waiting for anything. On Linux a program (ELF or "#!")
    // is started with no arguments, its folder as the working folder; any other file goes
    // to the desktop's default application. False when nothing could be started.
    virtual bool open(const VerifiedFile& file) = 0;
    // Starts the verified program with no arguments, its folder as the working folder, and
    // does not wait for it. False when it could not be started.
    virtual bool startProgram(const VerifiedFile& file) = 0;
};

} // namespace shopshell
