#pragma once

#include <QString>

namespace shopshell {

// The save dialog of a download: offered a full path (folder and file name), the user
// accepts it or picks another. Tests answer it themselves.
class ISaveDialog
{
public:
    virtual ~ISaveDialog() = default;
    // The path to save to; empty when the user cancels.
    virtual QString askSavePath(const QString& proposedPath) = 0;
};

} // namespace shopshell
