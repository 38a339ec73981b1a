#pragma once

#include <string>

namespace shopshell {

// The program's only command-line input is the session token (the first parameter). The
// token is readable by every local account for as long as it stays in the process's
// argument memory (/proc/<pid>/cmdline, ps), so the program's first statement takes it out:
// this copies the first parameter and overwrites every parameter after the program name
// with zero bytes in place. Afterwards argv[1..argc-1] are empty texts and the command line
// shows the program name alone. Uses nothing but the C++ library (it runs before Qt).
std::string takeTokenFromCommandLine(int argc, char** argv);

} // namespace shopshell
