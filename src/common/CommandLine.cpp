#include "CommandLine.h"

#include <cstring>

namespace shopshell {

std::string takeTokenFromCommandLine(int argc, char** argv)
{
    std::string token;
    if (argc > 1 && argv && argv[1])
        token = argv[1];
    for (int i = 1; i < argc && argv; ++i) {
        if (!argv[i])
            continue;
        // Written through a volatile pointer: the memory is read by the system (for
        // /proc/<pid>/cmdline), which the compiler cannot see, so the stores must not be
        // left out.
        volatile char* byte = argv[i];
        for (const std::size_t n = std::strlen(argv[i]); byte != argv[i] + n; ++byte)
            *byte = '\0';
    }
    return token;
}

} // namespace shopshell
