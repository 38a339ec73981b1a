#pragma once

#include <QString>

namespace shopshell::test {

// Folder of the source tree and of the build tree, as CTest hands them to every test.
QString sourceDir();
QString binaryDir();

} // namespace shopshell::test
