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

// An installed build's data folder is shared by the group of the counter users (setgid,
// mode 2770): what the program and shopshell-config create there must stay writable for
// the group, or a file the installer wrote could not be rewritten by a counter user and
// one user's files not by the next. Sets the process's file-creation mask to 007 in an
// installed build (group read and write, nothing for others); a portable build keeps the
// user's mask. Called first thing by the program and by shopshell-config.
void applyDataFolderUmask();

} // namespace shopshell
