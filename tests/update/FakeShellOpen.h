#pragma once

#include "update/ShellOpen.h"

#include <QByteArrayList>
#include <QStringList>

namespace shopshell::test {

// Records what would have been opened or started: the path each file was found at, and the
// bytes that would have run (read through the descriptor, as the real start uses it).
class FakeShellOpen final : public IShellOpen
{
public:
    QStringList opened;
    QStringList started;
    QByteArrayList bytes;
    bool open(const VerifiedFile& file) override
    {
        opened.append(file.path());
        bytes.append(file.readAll());
        return true;
    }
    bool startProgram(const VerifiedFile& file) override
    {
        started.append(file.path());
        bytes.append(file.readAll());
        return true;
    }
};

} // namespace shopshell::test
