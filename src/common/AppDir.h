#pragma once

#include <QString>

namespace shopshell {

// The folder of the running executable, without a trailing separator. The program's
// read-only files sit there: the card readers' libraries, kq.wav, logo.ico, Error.gif.
QString appDir();

// Path of a file beside the executable.
QString appFile(const QString& name);

// The program's data folder, without a trailing separator: where it keeps the files it
// writes (set.ini, finger.fpl, the engine folders "UserData" and "cache", the simulators'
// state, downloaded modules and their signatures, the update package). A portable build
// uses the executable's folder; an installed build the folder fixed when it was built
// (SHOPSHELL_DATA_DIR), so that its binaries stay in a folder only root may change.
QString dataDir();

// Path of a file in the data folder.
QString dataFile(const QString& name);

// True when the data folder is fixed at build time (an installed build).
bool isInstalledBuild();

} // namespace shopshell
