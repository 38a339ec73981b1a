/*
 * Reads the source and build tree folders from environment variables; each is empty when its
 * variable is unset.
 */
#include "TestPaths.h"

#include <QtGlobal>

namespace shopshell::test {

QString sourceDir()
{
    return qEnvironmentVariable("SHOPSHELL_SOURCE_DIR");
}

QString binaryDir()
{
    return qEnvironmentVariable("SHOPSHELL_BINARY_DIR");
}

} // namespace shopshell::test
