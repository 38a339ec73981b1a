#pragma once

#include <QString>

namespace shopshell {

// The folder of the running executable, without a trailing separator. Every file the
// program keeps (set.ini, finger.fpl, the engine folders, downloaded modules) sits there.
QString appDir();

// Path of a file beside the executable.
QString appFile(const QString& name);

} // namespace shopshell
