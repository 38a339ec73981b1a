#pragma once

// The option every benchmark takes: "--short" runs one round at small sizes, so CI sees
// that the benchmark still runs. Its figures are printed but nothing is judged by them; the
// benchmark exits 0 when it ran.

#include <cstdio>
#include <cstring>

namespace shopshell::bench {

// True when "--short" is among the arguments; the option is taken out of argv (and argc
// lowered), so the benchmark reads its other arguments as before.
inline bool takeShortOption(int& argc, char** argv)
{
    bool found = false;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0)
            found = true;
        else
            argv[out++] = argv[i];
    }
    if (out < argc)
        argv[out] = nullptr;
    argc = out;
    if (found)
        std::printf("short run: one round at small sizes; the figures are not judged\n");
    return found;
}

} // namespace shopshell::bench
