#pragma once

#include <QString>

namespace shopshell {

// The shell's "open" action and the start of a separate program. Windows are handed the
// instance they use; tests record the calls instead.
class IShellOpen
{
public:
    virtual ~IShellOpen() = default;
    // "open" of a file by its path, not waiting for anything. On Linux an executable file is
    // started as a program with no arguments; any other file goes to the desktop's default
    // application. False when nothing could be started.
    virtual bool open(const QString& path) = 0;
    // Starts the program at `path` with no arguments and does not wait for it.
    virtual bool startProgram(const QString& path) = 0;
};

} // namespace shopshell
