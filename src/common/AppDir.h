#pragma once

#include <QString>

namespace shopshell {

// The folder of the running executable, without a trailing separator. The program's
// read-only files sit there: the card readers' libraries, kq.wav, logo.ico, Error.gif.
QString appDir();

// Path of a file beside the executable.
QString appFile(const QString& name);

// True in an installed build: the folder of the admin settings is fixed when the program is
// built (SHOPSHELL_ADMIN_DIR, e.g. /etc/shopshell), and what the program writes lives in
// each user's own data folder. A portable build (the tests, the demo, Windows) keeps
// everything in the executable's folder.
bool isInstalledBuild();

// The folder of the admin settings (set.ini with the servers, hosts, keys and devices the
// shop's IT sets): the built-in folder of an installed build, owned by root; the executable's
// folder in a portable build.
QString adminDir();

// The program's data folder, without a trailing separator: where it keeps everything it
// writes (the user's settings, finger.fpl, the engine folders "UserData" and "cache", the
// simulators' state, downloaded modules and their signatures, the update package). An
// installed build uses ".local/share/shopshell" in the home folder of the account the
// program runs as, found in the account database (never in an environment variable), mode
// 0700; a portable build the executable's folder.
QString dataDir();

// Path of a file in the data folder.
QString dataFile(const QString& name);

// Makes sure the data folder of an installed build exists and is the user's own: created
// (with any missing parent) as 0700, a folder (not a link) that belongs to this account,
// with no access for group or others (narrowed to 0700 when it had more). False with a
// Chinese text for the user in `problem` when it cannot be made so. A portable build's
// folder is taken as it is (true).
bool prepareDataDir(QString* problem);

// The program's own files and folders in the data folder that it opens only later (when a
// window opens, a setting is saved, or in the background): "set.ini.lock", "finger.fpl",
// "kq-ways.json" and "kq-shifts.json" must each be missing or a regular file, "punches" missing or
// a folder (not a link) of this account. The first place that holds anything else (a link, also a
// dangling one, a FIFO, a device), as a Chinese text that names it; empty when all are fine. The
// program refuses to start over it, rather than at some later moment in the middle of the work.
QString ownPlacesProblem(const QString& dataFolder);

// The folder for this account's single-instance lock and socket: the session's runtime
// folder /run/user/<uid> when it exists, belongs to the account and is 0700; otherwise "run"
// inside the data folder (created 0700; it must belong to the account and be 0700). Never a
// shared temporary folder. Empty when neither is usable.
QString runtimeDir();

} // namespace shopshell
