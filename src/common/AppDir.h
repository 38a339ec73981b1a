#pragma once

#include <QString>

namespace shopshell {

// The folder of the running executable, without a trailing separator. Every file the
// program keeps (set.ini, finger.fpl, the engine folders, downloaded modules) sits there.
QString appDir();

// Path of a file beside the executable.
QString appFile(const QString& name);

// The program's data folder: where it keeps the files it writes (set.ini, finger.fpl, the
// engine folders, downloaded modules). In a portable build it is the executable's folder.
QString dataDir();

// Path of a file in the data folder.
QString dataFile(const QString& name);

} // namespace shopshell
