#pragma once

#include "update/ShellOpen.h"

namespace shopshell {

// The real "open": QProcess for programs, QDesktopServices for every other file.
class QtShellOpen final : public IShellOpen
{
public:
    bool open(const QString& path) override;
    bool startProgram(const QString& path) override;
};

} // namespace shopshell
