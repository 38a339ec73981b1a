#pragma once

#include <QProcessEnvironment>

namespace shopshell {

// Qt keeps its per-session files (and the engine some of its own) in the folder that
// XDG_RUNTIME_DIR names; without one it makes /tmp/runtime-<user> in the shared temporary
// folder, where another account may have taken the name first. Called before the application
// object exists, this names the program's own runtime folder (runtimeDir(): the one the
// single-instance lock uses) for Qt, so nothing of the program lands in a shared temporary
// folder. This is hygiene of the process, not configuration: no setting is read from the
// environment. The environment the program was started with is kept first.
void nameRuntimeFolderForQt();

// The environment the program was started with (before nameRuntimeFolderForQt()): the one
// the children it starts (the system browser, modules, remote assistance) get, so that they
// find the session's own runtime folder, not the program's.
QProcessEnvironment startingEnvironment();

} // namespace shopshell
