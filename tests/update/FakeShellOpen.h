#pragma once

#include "update/ShellOpen.h"

#include <QStringList>

namespace shopshell::test {

// Records what would have been opened or started.
class FakeShellOpen final : public IShellOpen
{
public:
    QStringList opened;
    QStringList started;
    bool open(const QString& path) override
    {
        opened.append(path);
        return true;
    }
    bool startProgram(const QString& path) override
    {
        started.append(path);
        return true;
    }
};

} // namespace shopshell::test
