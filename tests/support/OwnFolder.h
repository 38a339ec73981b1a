#pragma once

#include <QStringList>

namespace shopshell::test {

// set.ini, finger.fpl, cardsim.json and the engine folders sit beside the executable, so a
// test that runs the program's windows runs from a copy of itself in a temporary folder of
// its own. Called first thing in main: in the original it copies the executable (and the
// named files from its folder) into a new temporary folder, runs the copy with the same
// arguments and gives its exit code; in the copy it gives -1 and the test goes on.
int runInOwnFolder(int argc, char** argv, const QStringList& filesBeside = {});

} // namespace shopshell::test
